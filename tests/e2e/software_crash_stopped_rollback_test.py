"""A rollback stopped once its link moved and then met by a change of the
tree it was to expose (see ROLLBACK_CHANGES in software_crash_support) is
ended by the next rollback, here one to the version it left, killed at each
of its renames and fsyncs in turn: every moment is whole, the user's bytes
where the change left them, and the same rollback again ends it, with the
version it left exposed, and the install it names then ends verified."""

import unittest

from software_crash_support import ROLLBACK_CHANGES, SoftwareCrashTest


class StoppedRollbackEndedKilled(SoftwareCrashTest):
    def test_every_rename_and_fsync(self):
        for change in ROLLBACK_CHANGES:
            kills = 0
            for call in ("fsync", "renameat"):
                with self.subTest(f"{change}, {call}"):
                    kills += self.stopped_rollback_loop(call, change, "rollback")
            self.assertGreater(kills, 0, change)


if __name__ == "__main__":
    unittest.main()
