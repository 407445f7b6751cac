"""A software command resolves its prefix once and works beneath the
directory it holds. Each row stops the command on entering its first call
at the prefix after it took the prefix's lock (or, for `software`, which
takes none, after its first look beneath the prefix), swaps the prefix for
a link to an outside copy or for a copy at the name, and lets it go on. The
outside copy is left as it was, the answer names the swap and the way out,
and once the prefix is put back the same command goes through."""

import itertools
import json
import os
import shutil
import signal
import subprocess

import crash_support as c
import failure_support as f
import support
from software_support import STORE, SoftwareTest
from support import run

LOCK = "target.lock"


def tree_state(root):
    """Every entry under root: kind, mode, size, times and link text."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            link = os.readlink(path) if os.path.islink(path) else None
            found[os.path.relpath(path, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, link)
    return found


class HeldPrefix(SoftwareTest):
    def swap_by_link(self):
        outside = os.path.join(self.tmp, "outside")
        shutil.copytree(self.prefix, outside, symlinks=True)
        os.rename(self.prefix, self.prefix + ".aside")
        os.symlink(outside, self.prefix)
        return outside

    def swap_by_copy(self):
        os.rename(self.prefix, self.prefix + ".aside")
        shutil.copytree(self.prefix + ".aside", self.prefix, symlinks=True)
        return self.prefix

    def swap_bin_by_link(self):
        bin_path = os.path.join(self.prefix, "bin")
        outside = os.path.join(self.tmp, "outside-bin")
        shutil.copytree(bin_path, outside, symlinks=True)
        os.rename(bin_path, bin_path + ".aside")
        os.symlink(outside, bin_path)
        return outside

    def put_bin_back(self):
        bin_path = os.path.join(self.prefix, "bin")
        os.unlink(bin_path)
        os.rename(bin_path + ".aside", bin_path)

    def put_back(self):
        if os.path.islink(self.prefix):
            os.unlink(self.prefix)
        else:
            shutil.rmtree(self.prefix)
        os.rename(self.prefix + ".aside", self.prefix)

    def stopped(self, args, named, call, swap):
        """Runs `args` stopped on entering `call` beneath `named`, `swap`
        done then; gives the answer and the outside copy as it was."""
        seen = {}

        def act():
            seen["outside"] = swap()
            seen["before"] = tree_state(seen["outside"])

        code, out, err = f.stopped_at(args, named, call, act)
        return code, out.decode(), err.decode(), seen

    def test_each_software_command_refuses_a_prefix_swapped_after_its_lock(self):
        self.install("1.0.0")
        self.install("1.2.0", operation="software_update", operation_id="op-2")
        update = self.software_plan("software_update", "1.0.0", operation_id="op-3")
        removal = self.software_plan("software_remove", "1.0.0", operation_id="op-4")
        cancel = self.software_plan("software_update", "1.0.0", operation_id="op-5")
        commands = [
            ("apply", self.software_args(update, "1.0.0", name="op-3.json")),
            ("remove", self.software_args(removal, "1.0.0", name="op-4.json", artifacts=[])),
            ("cancel", self.cancel_args(self.software_args(cancel, "1.0.0", name="op-5.json"))),
            ("rollback", ["rollback", "--to", "1.0.0", "--prefix", self.prefix]),
        ]
        # Held before the lock is taken on the held control directory, and
        # the first flush beneath the prefix follows the lock at once.
        stops = [("at its lock", os.path.join(self.prefix, STORE, LOCK), "flock:1"),
                 ("after its lock", self.prefix, "fsync,fdatasync:1")]
        for label, args in commands:
            for (stop, named, call), (swap_name, swap) in itertools.product(
                    stops, (("link", self.swap_by_link), ("copy", self.swap_by_copy))):
                with self.subTest(command=label, stop=stop, swap=swap_name):
                    code, out, err, seen = self.stopped(args, named, call, swap)
                    self.assertIn("outside", seen, "the command never stopped")
                    self.assertEqual(tree_state(seen["outside"]), seen["before"])
                    if label == "rollback":
                        self.assertNotEqual(code, 0)
                        answer = err
                    else:
                        self.assertEqual(code, 0)
                        self.assertIn('"rejected":true', out)
                        answer = out
                    self.assertIn(f"{self.prefix} is no longer the directory this command holds", answer)
                    self.assertIn(f"move {self.prefix}.aside back to {self.prefix}, then run the same command again",
                                  answer)
                    self.put_back()
                    if swap_name == "link":
                        shutil.rmtree(seen["outside"])
        # A link swapped in for bin is never followed: a plan bound to the
        # prefix's digest sees the prefix changed before anything is done,
        # the others meet the link and name it.
        linked_bin = f"{self.prefix}/bin is a symbolic link, not the directory this provider keeps there"
        changed = "the software prefix changed before operation admission; no software effect was made"
        for (label, args), expected in zip(commands, (changed, changed, linked_bin, linked_bin)):
            with self.subTest(command=label, swap="bin link"):
                code, out, err, seen = self.stopped(args, self.prefix, "fsync,fdatasync:1", self.swap_bin_by_link)
                try:
                    self.assertIn("outside", seen, "the command never stopped")
                    self.assertEqual(tree_state(seen["outside"]), seen["before"])
                    self.assertIn(expected, err if label == "rollback" else out)
                finally:
                    self.put_bin_back()
                    shutil.rmtree(seen["outside"], ignore_errors=True)
        # Put back, each command goes through as printed.
        result = run(*commands[0][1])
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), self.expected_answer(update, "software_update", "1.0.0"))

    def test_the_report_lists_the_prefix_it_opened(self):
        self.install("1.0.0")
        self.install("1.2.0", operation="software_update", operation_id="op-2")
        args = ["software", "--prefix", self.prefix]

        def swap():
            outside = self.swap_by_link()
            shutil.rmtree(os.path.join(outside, "bin"))
            return outside

        # Stopped once it has opened the prefix and looks beneath it.
        code, out, err, seen = self.stopped(args, self.prefix, "openat:2", swap)
        self.assertIn("outside", seen, "the report never stopped")
        self.assertEqual((code, err), (0, ""))
        self.assertIn(f"{self.prefix}/bin/tolo runs 1.2.0", out)
        self.assertEqual(tree_state(seen["outside"]), seen["before"])

    def test_a_refused_cancel_without_a_store_creates_nothing(self):
        self.install("1.0.0")
        plan = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        args = self.software_args(plan, "1.2.0", name="op-2.json")
        self.assertEqual(run(*args).code, 0)
        # Its records lost, the tree it made stands unrecorded.
        shutil.rmtree(os.path.join(self.prefix, STORE))
        before = tree_state(self.prefix)
        result = run(*self.cancel_args(args))
        self.assertIn('"rejected":true', result.out)
        self.assertEqual(tree_state(self.prefix), before)
        self.assertFalse(os.path.exists(os.path.join(self.prefix, STORE)))


    def killed_in_a_store_write(self, args, n):
        """Runs `args` killed on entering the `n`th flush of the store's
        database file, when SQLite has written the file and its journal
        is still there."""
        env = {**c._env(), **f.PRELOADED, "TOLO_FAIL_NAMED": "/records.sqlite3$", "TOLO_FAIL_AT": f"fsync,fdatasync:{n}",
               "TOLO_FAIL_ERRNO": "STOP"}
        with subprocess.Popen([support.BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as proc:
            stopped = f.wait_stopped_or_ended(proc)
            if stopped:
                os.kill(proc.pid, signal.SIGKILL)
                os.kill(proc.pid, signal.SIGCONT)
            proc.communicate(timeout=300)
        return stopped

    def test_the_report_names_an_operation_a_stopped_store_write_left(self):
        self.install("1.0.0")
        plan = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        args = self.software_args(plan, "1.2.0", name="op-2.json")
        journal = os.path.join(self.prefix, STORE, "records.sqlite3-journal")
        database = os.path.join(self.prefix, STORE, "records.sqlite3")
        # The admission's own write committed, a later one stopped half way.
        self.assertTrue(self.killed_in_a_store_write(args, 3))
        self.assertGreater(os.path.getsize(journal), 0)
        def store_bytes():
            with open(database, "rb") as db, open(journal, "rb") as log:
                return db.read(), log.read()

        before = (tree_state(self.prefix), store_bytes())
        result = run("software", "--prefix", self.prefix)
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertIn(f"  Not finished: software_update of tolo 1.2.0 under {self.prefix} (operation op-2, plan digest "
                      f"{plan['plan_digest']}) has not finished: apply-operation with that plan again finishes it",
                      result.out)
        self.assertEqual((tree_state(self.prefix), store_bytes()), before)
        # The way out it names runs as printed.
        result = run(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), self.expected_answer(plan, "software_update", "1.2.0"))


if __name__ == "__main__":
    import unittest
    unittest.main()
