"""A forward remove apply killed at every fsync and every rename, then run
again to the outcome of an uninterrupted run."""

import os

from apply_support import read
from forward_crash_support import SETTINGS, ForwardApplyCrashTest


class ForwardRemoveCrashTest(ForwardApplyCrashTest):
    def test_remove_killed_at_every_fsync_and_rename(self):
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        self.assertEqual(self.apply(install, *self.bundle)["state"], "verified")
        before = self.take_image("before-remove")
        remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
        self.crash_loop(self.apply_args(remove, name="remove.json"), before)
        self.assertEqual(read(self.target, "settings.json"), SETTINGS)
        self.assertFalse(os.path.lexists(os.path.join(self.target, "prompts/review.md")))


if __name__ == "__main__":
    import unittest

    unittest.main()
