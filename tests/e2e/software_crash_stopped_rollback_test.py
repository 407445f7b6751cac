"""A rollback stopped once its link moved and then met by a change of the
tree it was to expose (see ROLLBACK_CHANGES in software_crash_support) is
ended by the next command. That command killed at each of its renames and
fsyncs in turn, those of the ending first among them: every moment is
whole, the user's bytes in place or set aside, and the same command again
ends verified, or, where a plan's ending had already changed the prefix the
plan was made for, a new plan does."""

import unittest

from software_crash_support import ROLLBACK_CHANGES, SoftwareCrashTest


class StoppedRollbackKilled(SoftwareCrashTest):
    def test_a_rollback_to_the_version_it_left(self):
        for change in ROLLBACK_CHANGES:
            kills = 0
            for call in ("fsync", "renameat"):
                with self.subTest(f"{change}, {call}"):
                    kills += self.stopped_rollback_loop(call, change, "rollback")
            self.assertGreater(kills, 0, change)

    def test_the_install_that_repairs_the_tree(self):
        # An edit stands for every change the install sets aside.
        for call in ("fsync", "renameat", "renameat2"):
            with self.subTest(call):
                self.stopped_rollback_loop(call, "its executable edited", "install")


if __name__ == "__main__":
    unittest.main()
