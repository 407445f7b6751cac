"""A forward install apply killed at every fsync and every rename, then run
again to the outcome of an uninterrupted run."""

from apply_support import read
from forward_crash_support import FILES, SETTINGS, ForwardApplyCrashTest


class ForwardInstallCrashTest(ForwardApplyCrashTest):
    def test_install_killed_at_every_fsync_and_rename(self):
        before = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        self.crash_loop(self.apply_args(install, *self.bundle, name="install.json"), before)
        self.assertEqual(read(self.target, "settings.json"), b'{\n  "theme": "dark",\n  "model": {"name": "m"}\n}\n')
        self.assertEqual(read(self.target, "AGENTS.md"), FILES["AGENTS.md"])


if __name__ == "__main__":
    import unittest

    unittest.main()
