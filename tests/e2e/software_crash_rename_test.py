"""An install and an update killed at every rename (see
software_crash_support)."""

import unittest

from software_crash_support import SoftwareCrashTest


class KilledAtEveryRename(SoftwareCrashTest):
    # The installer renames with renameat, and with renameat2 when it
    # publishes a new prefix; strace counts each apart.
    def test_install(self):
        self.assertEqual(self.install_loop("renameat"), 4)  # the new tree, then the three bin members
        self.assertEqual(self.install_loop("renameat2"), 1)  # the new prefix

    def test_update(self):
        self.assertEqual(self.update_loop("renameat"), 4)
        self.assertEqual(self.update_loop("renameat2"), 0)


if __name__ == "__main__":
    unittest.main()
