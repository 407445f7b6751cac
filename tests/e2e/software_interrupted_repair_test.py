"""A repair stopped partway and then met by a further change of the user's
(a program still running in the damaged tree writes a file there, the
user's own program at bin/tolo updates itself in place) is finished by the
same plan: what the stopped run found in the way is set aside as it is by
then, found by its identity, the answer says where, and no byte the user
wrote is lost. An intact version's tree that gains a file while its removal
or replacement stands stopped is set aside the same way, since it can no
longer be emptied against its receipt."""

import json
import os
import re
import shutil
import sys
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import INTERRUPTIONS, LATE_CHANGES, ROLLBACK_CHANGES, STOPS, SoftwareCrashTest, \
    _write_into_new
from software_support import CONTROL, DAMAGES, set_aside_view, view_below
from support import run


class InterruptedRepair(SoftwareCrashTest):
    def test_the_same_plan_finishes(self):
        for label, (operation, *_) in INTERRUPTIONS.items():
            with self.subTest(label):
                args, answer = self.start_interrupted(label)
                again = run(*args)
                self.assertEqual((again.code, again.err), (0, ""))
                self.assert_repaired(operation, again.out, answer)


class LateChange(SoftwareCrashTest):
    """An update stopped late (see LATE_CHANGES) meets the agent's writes: to
    the version it leaves, guarded by that version's receipt, which the
    update finishes around; or to the new tree before the update ended,
    which is set aside as found and extracted again."""

    def test_the_same_plan_finishes(self):
        for label in LATE_CHANGES:
            with self.subTest(label):
                args, answer = self.start_late(label)
                again = run(*args)
                self.assertEqual((again.code, again.err), (0, ""))
                self.assert_late_finished(again.out, answer)

    def test_an_update_whose_old_tree_is_deleted(self):
        # The version the update leaves is deleted by hand once the new tree
        # stands: the same plan finishes, and an install of the old version
        # puts it back over its leftover receipt.
        args, answer = self.start_late("an update stopped once its tree is promoted, then the exposed "
                                       "executable edited")
        shutil.rmtree(os.path.join(self.prefix, "1.0.0"))
        again = run(*args)
        self.assertEqual((again.code, again.err, json.loads(again.out)), (0, "", answer))
        self.install("1.0.0", operation_id="op-again")
        self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])

    def test_a_repair_whose_new_tree_is_written_into(self):
        # Both trees the repair sets aside stand in its one directory, each
        # as found: the damaged one it replaced under its version, the new
        # one written into under the stage it was extracted into.
        self.start_installed()
        DAMAGES["the executable edited"](self.prefix, "1.0.0")
        plan = self.software_plan("software_install", "1.0.0", operation_id="op-repair")
        args = self.software_args(plan, "1.0.0", name="repair.json")
        points, _ = traced(args)
        rename, offset = STOPS["promoted"]
        stop = points[next(i for i, (_, _, line) in enumerate(points) if re.search(rename, line)) + offset]
        self.start_installed()
        damaged = DAMAGES["the executable edited"](self.prefix, "1.0.0")
        self.assertTrue(was_killed(killed_run(args, *stop[:2])))
        written = _write_into_new("1.0.0")(self.prefix)
        again = run(*args)
        self.assertEqual((again.code, again.err), (0, ""))
        result = json.loads(again.out)
        self.assertEqual(result, dict(self.expected_answer(plan, "software_install", "1.0.0"),
                                      set_aside=result.get("set_aside")))
        view = {re.sub(r"^incoming-tolo-\d+-\d+-\d+", "incoming-tolo-*", p): v
                for p, v in set_aside_view(self.prefix, result).items()}
        self.assertEqual(view, {**damaged, "incoming-tolo-*": ("directory", 0o700, b""),
                                **{f"incoming-tolo-*/{p}": v for p, v in written.items()}})
        self.assert_exposes("1.0.0", ["1.0.0"], [CONTROL])


class StoppedRollback(SoftwareCrashTest):
    """A rollback from 1.2.0 to 1.0.0 stopped at any of its fsyncs or renames
    while its switch is recorded, then the tree of 1.0.0 changed
    (ROLLBACK_CHANGES), is never finished: 1.0.0 is not exposed, launch runs
    only 1.2.0, and every answer ends it or names the install that repairs
    1.0.0, which ends verified."""

    def test_a_rollback_to_its_version_names_the_install(self):
        points = self.worker(0).rollback_points()
        stopped = []

        def row(w, job):
            call, when, change = job
            # Killed before its switch is recorded, or once it has ended, no
            # rollback stands stopped; the install repairs the tree all the
            # same.
            if w.start_stopped_rollback(call, when, change):
                stopped.append((call, when))
                refused = run("rollback", "--prefix", w.prefix, "--to", "1.0.0")
                w.assertEqual((refused.code, refused.out, refused.err),
                              (1, "", f"tolo-setup-system: {w.stopped_rollback_refusal()}\n"))
                w.assert_rollback_ended()
            w.repair_stopped_rollback()

        jobs = [(*point, change) for point in points for change in ROLLBACK_CHANGES]
        self.spread(jobs, row)
        print(f"\n{self.id()}: {len(stopped)} of {len(jobs)} stops leave the rollback recorded", file=sys.stderr)
        # Each rename moves a member while the switch is recorded.
        self.assertLessEqual({("renameat", n) for n in (1, 2, 3)}, set(stopped))

    def test_every_other_answer_gets_out(self):
        # Stopped once its link moved to 1.0.0. A rollback to another version
        # ends it and goes on, and so does a new plan of any kind.
        def refused_then_repaired(w):
            refused = run("rollback", "--prefix", w.prefix, "--to", "1.0.0")
            w.assertEqual((refused.code, refused.err), (1, f"tolo-setup-system: {w.stopped_rollback_refusal(True)}\n"))
            w.repair_stopped_rollback()

        def rollback_to_1_2_0(w):
            result = run("rollback", "--prefix", w.prefix, "--to", "1.2.0")
            # What stood at bin/tolo was no exposure launch would run.
            w.assertEqual((result.code, result.out, result.err), (0, f"{w.prefix}/bin/tolo now runs 1.2.0.\n", ""))
            w.assert_rollback_ended()
            refused_then_repaired(w)

        def install_of_1_0_0(w):
            args, answer = w.install_args("1.0.0", "op-other")
            result = run(*args)
            w.assertEqual((result.code, result.err), (0, ""))
            w.assert_install_repaired(result.out, answer)

        def removal_of_1_0_0(w):
            # A tree gone: the removal takes its receipt too, and the install
            # that follows puts it back.
            plan = w.software_plan("software_remove", "1.0.0", operation_id=w.new_id("op-other"))
            result = run(*w.software_args(plan, "1.0.0", name="other.json", artifacts=[]))
            w.assertEqual((result.code, result.err), (0, ""))
            body = json.loads(result.out)
            w.assertEqual(body, {"state": "verified", "recovered": [], "operation": "software_remove",
                                 "command": "tolo", "version": "1.0.0", "removed": bool(w.users),
                                 "plan_digest": plan["plan_digest"], **({"set_aside": body.get("set_aside")}
                                                                        if w.users else {})})
            w.assertEqual(set_aside_view(w.prefix, body), w.users)
            w.assert_members("1.2.0")
            w.assert_launches("1.2.0")
            w.install("1.0.0", operation_id=w.new_id("op-again"))
            w.assert_exposes("1.0.0", ["1.0.0", "1.2.0"], [CONTROL] if w.users else [])

        def update_to_1_2_0(w):
            w.install("1.2.0", "software_update", operation_id=w.new_id("op-other"))
            if w.users:
                w.assertEqual(view_below(w.prefix, "1.0.0"), w.users)
            w.assert_members("1.2.0")
            refused_then_repaired(w)

        answers = {"a rollback to 1.2.0": rollback_to_1_2_0, "an install of 1.0.0": install_of_1_0_0,
                   "a removal of 1.0.0": removal_of_1_0_0, "an update to 1.2.0": update_to_1_2_0}

        def row(w, job):
            label, change = job
            w.assertTrue(w.start_stopped_rollback("renameat", 2, change))
            answers[label](w)

        self.spread([(label, change) for label in answers for change in ROLLBACK_CHANGES], row)

if __name__ == "__main__":
    unittest.main()
