"""An update from 1.0.0 to 1.2.0 and the removal of 1.0.0, each killed at
every fsync, then cancelled. The cancellation goes through only while the
prefix holds nothing of the operation: 1.0.0 stays installed and exposed as
it was, with nothing left beside it, and the plan is refused from then on.
Refused, it changes nothing and says why: the operation already changed the
prefix, and applying the same plan again finishes it (a stage left standing
is taken back first), or it already finished. That apply then ends
verified."""

import json
import os
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import SoftwareCrashTest
from software_support import INCONSISTENT, STORE, prefix_state, store_rows
from support import run

OPERATIONS = {"software_update": "1.2.0", "software_remove": "1.0.0"}


class CancelAtEveryFsync(SoftwareCrashTest):
    def stopped_args(self, operation):
        """1.0.0 installed and exposed; the operation's arguments and plan,
        the plan made once per worker."""
        self.start_installed()
        plans = self.__dict__.setdefault("plans", {})
        if operation not in plans:
            plans[operation] = self.software_plan(operation, OPERATIONS[operation], operation_id=f"op-{operation}")
        return self.software_args(plans[operation], OPERATIONS[operation], name=f"{operation}.json",
                                  artifacts=[] if operation == "software_remove" else None), plans[operation]

    def cancel_once(self, operation, when):
        version = OPERATIONS[operation]
        args, plan = self.stopped_args(operation)
        self.assertTrue(was_killed(killed_run(args, "fsync", when)))
        before = prefix_state(self.prefix)
        cancelled = run(*self.cancel_args(args))
        self.assertEqual((cancelled.code, cancelled.err), (0, ""))
        answer = json.loads(cancelled.out)
        if answer["state"] == "cancelled":
            self.assertFalse(answer["software_changed"])
            self.assert_exposes("1.0.0", ["1.0.0"])
            self.assertEqual(json.loads(run(*args).out)["detail"],
                             "this exact software request was cancelled; no effect was made")
            return
        self.assertEqual(prefix_state(self.prefix), before)
        name = f"{operation} {plan['plan']['operation_id']}"
        ends = f"{INCONSISTENT}; {name} has already changed {self.prefix}, so it can no longer be cancelled: " \
               "applying the same plan again finishes it"
        done = "installed 1.2.0 under" if operation == "software_update" else "removed 1.0.0 from"
        self.assertIn(answer["detail"], [
            ends,
            ends + f", or takes back what it made, leaving nothing pending, where a change made to {self.prefix} "
                   "since its admission stands in its way",
            f"{INCONSISTENT}; {name} already finished: it {done} {self.prefix}; there is nothing to cancel"])
        again = run(*args)
        self.assertEqual((again.code, again.err), (0, ""))
        if operation == "software_update":
            self.assertEqual(json.loads(again.out), self.expected_answer(plan, operation, version))
            self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])
        else:
            self.assertEqual(json.loads(again.out)["removed"], True, again.out)
            self.assertEqual(sorted(os.listdir(self.prefix)), [STORE, "bin"])
            self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records"), [])

    def test_cancel_after_every_fsync(self):
        for operation in OPERATIONS:
            with self.subTest(operation):
                args, _ = self.worker(0).stopped_args(operation)
                points, _ = traced(args)
                count = sum(1 for call, _, _ in points if call == "fsync")
                self.spread(range(1, count + 1), lambda w, when: w.cancel_once(operation, when))


if __name__ == "__main__":
    unittest.main()
