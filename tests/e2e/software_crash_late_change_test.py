"""The apply that finishes an update stopped late and then met by the
agent's writes (see LATE_CHANGES in software_crash_support), killed at each
of its renames and fsyncs in turn: the same apply again finishes it, the
user's bytes whole at every moment, in place or set aside."""

import unittest

from software_crash_support import LATE_CHANGES, SoftwareCrashTest


class LateChangeKilled(SoftwareCrashTest):
    def test_every_rename_and_fsync(self):
        for label in LATE_CHANGES:
            kills = 0
            for call in ("fsync", "renameat", "renameat2"):
                with self.subTest(f"{label}, {call}"):
                    kills += self.late_loop(call, label)
            self.assertGreater(kills, 0, label)


if __name__ == "__main__":
    unittest.main()
