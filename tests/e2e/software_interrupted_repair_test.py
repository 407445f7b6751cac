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
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import INTERRUPTIONS, LATE_CHANGES, STOPS, SoftwareCrashTest, _write_into_new
from software_support import CONTROL, DAMAGES, set_aside_view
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


if __name__ == "__main__":
    unittest.main()
