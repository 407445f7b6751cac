"""The install that repairs the tree of a stopped rollback's version (see
ROLLBACK_CHANGES in software_crash_support), applied while the rollback
still stands stopped, killed at each of its renames and fsyncs in turn,
those of ending the rollback first among them: every moment is whole, the
user's bytes in place or set aside, and the same plan again ends verified,
or, where the ending had already changed the prefix the plan was made for,
a new plan does. An edit stands for every change the install sets aside."""

import unittest

from software_crash_support import SoftwareCrashTest


class StoppedRollbackRepairKilled(SoftwareCrashTest):
    def test_every_rename_and_fsync(self):
        for call in ("fsync", "renameat", "renameat2"):
            with self.subTest(call):
                self.stopped_rollback_loop(call, "its executable edited", "install")


if __name__ == "__main__":
    unittest.main()
