"""A lock is taken beneath the directory the command already holds open,
never by its path again: a directory swapped in at that path between the
open and the lock is not the one locked. Each case stops the program on
entering the last call it makes at the directory before opening the lock
(tests/support/fail_at.c, TOLO_FAIL_ERRNO=STOP), puts a new directory at
its path, and lets it go on: it refuses, as the path no longer leads to
what it holds, and no lock file was made in the directory swapped in."""

import os

import failure_support as f
from apply_support import CONTROL
from forward_support import ForwardTest, forward_plan
from software_support import STORE, SoftwareTest

LOCK = "target.lock"


class SwappedBeforeTheLock:
    def swapped_before_the_lock(self, args, directory):
        """Runs `args` stopped before it opens the lock in `directory`, that
        directory renamed away then and an empty one made in its place;
        gives the run and what the new directory holds."""
        calls = f.logged_calls(args, directory)
        opened = calls.index(["openat", os.path.join(directory, LOCK)])
        # The last call at the directory or beneath it that is not the
        # lock's own, and the number it has among the calls of its name.
        name = next(name for name, path in reversed(calls[:opened]) if path != directory or name != "openat")
        n = sum(1 for called, _ in calls[:opened] if called == name)

        def swap():
            os.rename(directory, directory + ".moved")
            os.mkdir(directory)

        run = f.stopped_at(args, directory, f"{name}:{n}", swap)
        return run, sorted(os.listdir(directory))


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
