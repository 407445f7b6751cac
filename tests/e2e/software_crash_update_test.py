"""An update from 1.0.0 to 1.2.0 killed at every fsync and at every flush of
the extracted tree (see software_crash_support)."""

import unittest

from software_crash_support import SoftwareCrashTest


class UpdateKilledAtEveryFsync(SoftwareCrashTest):
    def test_update(self):
        for call in ("fsync", "sync_file_range", "syncfs"):
            with self.subTest(call):
                self.update_loop(call)


if __name__ == "__main__":
    unittest.main()
