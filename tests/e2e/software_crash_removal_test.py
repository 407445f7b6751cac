"""The removal of the exposed version and a rollback between two installed
versions, each killed at every fsync and every rename (see
software_crash_support)."""

import unittest

from software_crash_support import SoftwareCrashTest


class RemovalAndRollbackKilled(SoftwareCrashTest):
    def test_removal(self):
        for call in ("fsync", "renameat"):
            with self.subTest(call):
                self.remove_loop(call)

    def test_rollback(self):
        for call in ("fsync", "renameat"):
            with self.subTest(call):
                self.rollback_loop(call)


if __name__ == "__main__":
    unittest.main()
