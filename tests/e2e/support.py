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


def write_file(path, data, mode=None):
    """Writes `data` (bytes, or text as UTF-8) at `path`, creating parent
    directories, then sets `mode` when one is given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)


class TempDirTest(unittest.TestCase):
    """A test with a fresh temporary directory in self.tmp."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tolo-e2e-")
        self.tmp = os.path.realpath(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()


class CommandTest(TempDirTest):
    """A TempDirTest that runs commands expected to succeed or to be refused."""

    def ok(self, *args):
        """Runs the program, which must succeed with nothing on stderr; gives stdout."""
        r = run(*args)
        self.assertEqual((r.code, r.err), (0, ""), args)
        return r.out

    def refused(self, *args):
        """Runs the program, which must exit 1 with nothing on stdout; gives stderr."""
        r = run(*args)
        self.assertEqual((r.code, r.out), (1, ""), args)
        return r.err
