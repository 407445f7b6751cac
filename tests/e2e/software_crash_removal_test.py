"""The removal of the exposed version (its tree there or already gone) and
a rollback between two installed versions, each killed at every fsync and
every rename (see software_crash_support)."""

import json
import os
import shutil
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import SoftwareCrashTest
from software_support import COMMAND, store_rows
from support import run


class RemovalAndRollbackKilled(SoftwareCrashTest):
    def test_removal(self):
        for call in ("fsync", "renameat"):
            with self.subTest(call):
                self.remove_loop(call)

    def test_rollback(self):
        for call in ("fsync", "renameat"):
            with self.subTest(call):
                self.rollback_loop(call)

    def test_removal_of_an_exposed_version_whose_tree_is_gone(self):
        # It still withdraws bin's members and takes the receipt away; killed
        # at each fsync and rename, the same apply again ends it so.
        def start(w):
            w.clear_prefix()
            w.install("1.0.0", operation_id="op-1")
            w.install("1.2.0", "software_update", operation_id="op-2")
            shutil.rmtree(os.path.join(w.prefix, "1.2.0"))
            plan = w.software_plan("software_remove", "1.2.0", operation_id="op-3")
            return w.software_args(plan, "1.2.0", name="rm.json", artifacts=[]), plan

        def ended(w, out, plan):
            w.assertEqual(json.loads(out), {"state": "verified", "recovered": [], "operation": "software_remove",
                                            "command": COMMAND, "version": "1.2.0", "removed": False,
                                            "plan_digest": plan["plan_digest"]})
            w.assertEqual(os.listdir(os.path.join(w.prefix, "bin")), [])
            w.assertEqual(store_rows(w.prefix, "SELECT kind, version FROM records"),
                          [{"kind": "receipt", "version": "1.0.0"}])

        w = self.worker(0)
        args, plan = start(w)
        points, complete = traced(args)
        ended(w, complete.stdout.decode(), plan)
        jobs = [(call, when) for call, when, _ in points if call in ("fsync", "renameat")]

        def kill(w, job):
            args, plan = start(w)
            w.assertTrue(was_killed(killed_run(args, *job)))
            again = run(*args)
            w.assertEqual((again.code, again.err), (0, ""))
            ended(w, again.out, plan)

        self.spread(jobs, kill)


if __name__ == "__main__":
    unittest.main()
