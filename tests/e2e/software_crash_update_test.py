"""An update from 1.0.0 to 1.2.0 killed at every fsync (see
software_crash_support)."""

import unittest

from software_crash_support import SoftwareCrashTest


class UpdateKilledAtEveryFsync(SoftwareCrashTest):
    def test_update(self):
        self.update_loop("fsync")


if __name__ == "__main__":
    unittest.main()
