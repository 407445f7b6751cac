"""A repair stopped partway and then met by a further change of the user's
(a program still running in the damaged tree writes a file there, the
user's own program at bin/tolo updates itself in place) is finished by the
same plan: what the stopped run found in the way is set aside as it is by
then, found by its identity, the answer says where, and no byte the user
wrote is lost. An intact version's tree that gains a file while its removal
or replacement stands stopped is set aside the same way, since it can no
longer be emptied against its receipt."""

import unittest

from software_crash_support import INTERRUPTIONS, LATE_CHANGES, SoftwareCrashTest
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
    """An update stopped late (see LATE_CHANGES) meets the agent's writes to
    the version it leaves, guarded by that version's receipt, which the
    update finishes around."""

    def test_the_same_plan_finishes(self):
        for label in LATE_CHANGES:
            with self.subTest(label):
                args, answer = self.start_late(label)
                again = run(*args)
                self.assertEqual((again.code, again.err), (0, ""))
                self.assert_late_finished(again.out, answer)


if __name__ == "__main__":
    unittest.main()
