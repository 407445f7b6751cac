"""The repair of a damaged installation, by an install of the damaged
version and by its removal, killed at every fsync and every rename (see
software_crash_support): the same apply again finishes it, and the user's
damaged bytes are kept whole at every moment."""

import unittest

from software_crash_support import INTERRUPTIONS, SoftwareCrashTest


class RepairKilled(SoftwareCrashTest):
    # A repair moves what it sets aside with renameat2, which strace counts
    # apart from renameat.
    def test_install(self):
        for call in ("fsync", "renameat", "renameat2"):
            with self.subTest(call):
                self.repair_loop(call, "software_install")

    def test_remove(self):
        for call in ("fsync", "renameat", "renameat2"):
            with self.subTest(call):
                self.repair_loop(call, "software_remove")


class InterruptedRepairKilled(SoftwareCrashTest):
    # The apply that finishes a stopped repair met by a further change (see
    # INTERRUPTIONS), killed in turn at each of its renames, and at each
    # fsync, which covers the record it writes before it moves a tree it
    # finds changed.
    def test_every_rename_and_fsync(self):
        for label in INTERRUPTIONS:
            kills = 0
            for call in ("fsync", "renameat", "renameat2"):
                with self.subTest(f"{label}, {call}"):
                    kills += self.interrupted_loop(call, label)
            self.assertGreater(kills, 0, label)


if __name__ == "__main__":
    unittest.main()
