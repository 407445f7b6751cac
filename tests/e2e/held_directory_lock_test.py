"""A lock is taken beneath the directory the command already holds open,
never by its path again: a directory swapped in at that path between the
open and the lock is not the one locked. Each case stops the program on
entering the last call it makes at the directory before opening the lock
(tests/support/fail_at.c, TOLO_FAIL_ERRNO=STOP), puts a new directory at
its path, and lets it go on: it refuses, as the path no longer leads to
what it holds, and no lock file was made in the directory swapped in."""

import os
import signal
import subprocess

import crash_support as c
import failure_support as f
import support
from apply_support import CONTROL
from forward_support import ForwardTest, forward_plan
from recovery_race_test import wait_stopped_or_ended
from software_support import STORE, SoftwareTest

LOCK = "target.lock"


class SwappedBeforeTheLock:
    def swapped_before_the_lock(self, args, directory):
        """Runs `args` stopped before it opens the lock in `directory`, that
        directory renamed away then and an empty one made in its place;
        gives the run and what the new directory holds."""
        env = {**c._env(), **f.PRELOADED, "TOLO_FAIL_NAMED": directory, "TOLO_FAIL_BENEATH": "1"}
        log = os.path.join(self.tmp, "calls.log")
        subprocess.run([support.BIN, *args], capture_output=True, timeout=300, env={**env, "TOLO_FAIL_LOG": log})
        with open(log) as lines:
            calls = [line.rstrip("\n").split(" ", 1) for line in lines]
        os.remove(log)
        opened = calls.index(["openat", os.path.join(directory, LOCK)])
        # The last call at the directory or beneath it that is not the
        # lock's own, and the number it has among the calls of its name.
        name = next(name for name, path in reversed(calls[:opened]) if path != directory or name != "openat")
        n = sum(1 for called, _ in calls[:opened] if called == name)
        with subprocess.Popen([support.BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env={**env, "TOLO_FAIL_AT": f"{name}:{n}", "TOLO_FAIL_ERRNO": "STOP"}) as proc:
            try:
                self.assertTrue(wait_stopped_or_ended(proc))
                os.rename(directory, directory + ".moved")
                os.mkdir(directory)
                os.kill(proc.pid, signal.SIGCONT)
                out, err = proc.communicate(timeout=300)
            finally:
                if proc.poll() is None:
                    proc.kill()
        return (proc.returncode, out, err), sorted(os.listdir(directory))


class PrefixLock(SoftwareTest, SwappedBeforeTheLock):
    def test_the_prefix_lock_is_taken_on_the_held_control_directory(self):
        self.install("1.0.0")
        plan = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        args = self.software_args(plan, "1.2.0", name="op-2.json")
        (code, out, err), swapped_in = self.swapped_before_the_lock(args, os.path.join(self.prefix, STORE))
        self.assertEqual((code, err), (0, b""))
        self.assertIn(b'"rejected":true', out)
        self.assertNotIn(LOCK, swapped_in)
        self.assertIn(LOCK, os.listdir(os.path.join(self.prefix, STORE + ".moved")))


class ForwardStoreLock(ForwardTest, SwappedBeforeTheLock):
    def test_the_forward_store_lock_is_taken_on_the_held_control_directory(self):
        self.assertIsNone(self.plan_and_apply("install", {"AGENTS.md": b"# mine\n"}, {}, "op-1"))
        args = self.forward_args(forward_plan(self.target, "remove", operation_id="op-2"))
        (code, out, err), swapped_in = self.swapped_before_the_lock(args, os.path.join(self.target, CONTROL))
        self.assertEqual((code, err), (0, b""))
        self.assertIn(b'"rejected":true', out)
        self.assertNotIn(LOCK, swapped_in)
