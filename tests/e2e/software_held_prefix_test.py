"""A software command resolves its prefix once and works beneath the
directory it holds. Each row stops the command on entering its first call
at the prefix after it took the prefix's lock (or, for `software`, which
takes none, after its first look beneath the prefix), swaps the prefix for
a link to an outside copy or for a copy at the name, and lets it go on. The
outside copy is left as it was, the answer names the swap and the way out,
and once the prefix is put back the same command goes through."""

import json
import os
import shutil

import failure_support as f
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


def first_call_after(calls, index):
    """The call after `index` and its number among the calls of its name."""
    name = calls[index + 1][0]
    return f"{name}:{sum(1 for called, _ in calls[:index + 2] if called == name)}"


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

    def put_back(self):
        if os.path.islink(self.prefix):
            os.unlink(self.prefix)
        else:
            shutil.rmtree(self.prefix)
        os.rename(self.prefix + ".aside", self.prefix)

    def stopped_after_lock(self, args, swap):
        calls = f.logged_calls(args, self.prefix)
        locked = next(k for k, (name, path) in enumerate(calls)
                      if name == "flock" and path.endswith(os.path.join(STORE, LOCK)))
        seen = {}

        def act():
            seen["outside"] = swap()
            seen["before"] = tree_state(seen["outside"])

        code, out, err = f.stopped_at(args, self.prefix, first_call_after(calls, locked), act)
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
        for label, args in commands:
            for swap_name, swap in (("link", self.swap_by_link), ("copy", self.swap_by_copy)):
                with self.subTest(command=label, swap=swap_name):
                    code, out, err, seen = self.stopped_after_lock(args, swap)
                    self.assertIn("outside", seen, "the command never stopped after its lock")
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
        # Put back, each command goes through as printed.
        result = run(*commands[0][1])
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), self.expected_answer(update, "software_update", "1.0.0"))

    def test_the_report_lists_the_prefix_it_opened(self):
        self.install("1.0.0")
        self.install("1.2.0", operation="software_update", operation_id="op-2")
        args = ["software", "--prefix", self.prefix]
        calls = f.logged_calls(args, self.prefix)
        listed = next(k for k, (name, path) in enumerate(calls) if name in ("openat", "openat2"))

        def swap():
            outside = self.swap_by_link()
            shutil.rmtree(os.path.join(outside, "bin"))
            seen.update(outside=outside, before=tree_state(outside))

        seen = {}
        code, out, err = f.stopped_at(args, self.prefix, first_call_after(calls, listed), swap)
        self.assertEqual((code, err.decode()), (0, ""))
        self.assertIn(f"{self.prefix}/bin/tolo runs 1.2.0", out.decode())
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


if __name__ == "__main__":
    import unittest
    unittest.main()
