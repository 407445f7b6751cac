"""An install into a new prefix killed at every fsync (see
software_crash_support)."""

import unittest

from software_crash_support import SoftwareCrashTest


class InstallKilledAtEveryFsync(SoftwareCrashTest):
    def test_install(self):
        self.install_loop("fsync")


if __name__ == "__main__":
    unittest.main()
