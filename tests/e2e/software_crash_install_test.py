"""An install into a new prefix killed at every fsync and at every flush of
the extracted tree (see software_crash_support)."""

import unittest

from software_crash_support import SoftwareCrashTest


class InstallKilledAtEveryFsync(SoftwareCrashTest):
    def test_install(self):
        for call in ("fsync", "sync_file_range", "syncfs"):
            with self.subTest(call):
                self.install_loop(call)


if __name__ == "__main__":
    unittest.main()
