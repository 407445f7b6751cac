"""Running the built program as a user would, in temporary directories."""

import os
import subprocess
import tempfile
import unittest

BIN = os.environ.get("TOLO_BIN", os.path.join(os.path.dirname(__file__), "../../build/tolo-setup-system"))


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "surrogateescape")
        self.err = proc.stderr.decode("utf-8", "surrogateescape")


def run(*args, env=None, cwd=None):
    """Runs the program with `args`; HOME points at an empty scratch directory
    so that nothing can reach the real home directory."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            full_env[key] = os.environ[key]
    if env:
        full_env.update(env)
    proc = subprocess.run([BIN, *args], capture_output=True, env=full_env, cwd=cwd, timeout=120)
    return Run(proc)


class TempDirTest(unittest.TestCase):
    """A test with a fresh temporary directory in self.tmp."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tolo-e2e-")
        self.tmp = os.path.realpath(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()
