"""Software applies killed at every fsync or every rename they make. After
each kill the same plan applied again must finish the operation (rolling an
unfinished installation back and installing again, or carrying a finished
one to its end), and at the moment of the kill every version tree under the
prefix must be whole and bin/tolo must name one of them; after the second
apply the prefix holds exactly the expected trees and exposure, the store
exactly their receipts, and launch runs the exposed version."""

import json
import os
import shutil
import sys
import time

from apply_support import ptrace_refusal
from crash_test import killed_run
from software_support import COMMAND, MEMBER, STORE, SoftwareTest, archive_tree, installed_tree, manifest_bytes, \
    store_rows
from support import run

# Far above the fsyncs of one apply, so that an apply that never finishes
# fails the test instead of running on.
MAX_KILLS = 600


class SoftwareCrashTest(SoftwareTest):
    def setUp(self):
        reason = ptrace_refusal()
        if reason:
            self.skipTest(reason)
        super().setUp()

    def clear_prefix(self):
        for name in os.listdir(self.tmp):
            if name == "prefix" or name.startswith(".olvent-prefix-"):
                shutil.rmtree(os.path.join(self.tmp, name))

    def assert_whole_moment(self):
        """What a kill may leave: every version tree whole, and bin/tolo and
        the other members naming whole trees; members naming two versions
        only while the store records the switch between them."""
        if not os.path.isdir(self.prefix):
            return
        versions = [n for n in os.listdir(self.prefix) if not n.startswith(".") and n != "bin"]
        for version in versions:
            self.assertEqual(installed_tree(os.path.join(self.prefix, version)), archive_tree(version), version)
        bin_dir = os.path.join(self.prefix, "bin")
        named = set()
        command = os.path.join(bin_dir, COMMAND)
        if os.path.lexists(command):
            target = os.readlink(command)
            version = os.path.relpath(target, self.prefix).split("/")[0]
            self.assertEqual(target, os.path.join(self.prefix, version, MEMBER))
            self.assertIn(version, versions)
            named.add(version)
        for name, content in ((".tolo.version", lambda v: v.encode()), (".tolo.manifest.json", manifest_bytes)):
            path = os.path.join(bin_dir, name)
            if os.path.lexists(path):
                with open(path, "rb") as f:
                    data = f.read()
                matches = [v for v in versions if content(v) == data]
                self.assertEqual(len(matches), 1, (name, data))
                named.add(matches[0])
        present = [n for n in (COMMAND, ".tolo.version", ".tolo.manifest.json") if os.path.lexists(os.path.join(bin_dir, n))]
        if len(named) > 1 or len(present) not in (0, 3):
            self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records WHERE kind='preparation'"),
                             [{"kind": "preparation"}], "bin members of two versions without a recorded switch")

    def kill_every(self, call, prepare, args, answer, version, installed):
        """Runs `args` from the state `prepare` makes, killed at its 1st, 2nd,
        ... `call` until a run completes; gives the number of kills."""
        started = time.monotonic()
        for when in range(1, MAX_KILLS):
            with self.subTest(**{call: when}):
                prepare()
                killed = killed_run(args, when, call)
                self.assert_whole_moment()
                if killed.returncode == 0:
                    self.assertEqual(json.loads(killed.stdout), answer)
                    self.assert_exposes(version, installed)
                    self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith(".olvent-prefix-")])
                    print(f"\n{self.id()}: {when - 1} kills at {call}, {time.monotonic() - started:.0f} s",
                          file=sys.stderr)
                    return when - 1
                again = run(*args)
                self.assertEqual((again.code, again.err), (0, ""), killed.stderr.decode(errors="replace"))
                self.assertEqual(json.loads(again.out), answer)
                self.assert_exposes(version, installed)
                self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith(".olvent-prefix-")])
        self.fail("the apply never completed")

    def install_loop(self, call):
        """An install into a prefix that does not exist yet."""
        self.clear_prefix()
        answer = self.software_plan("software_install", "1.0.0")
        args = self.software_args(answer, "1.0.0")
        expected = self.expected_answer(answer, "software_install", "1.0.0")
        return self.kill_every(call, self.clear_prefix, args, expected, "1.0.0", ["1.0.0"])

    def update_loop(self, call):
        """An update from an installed and exposed 1.0.0 to 1.2.0."""
        self.clear_prefix()
        install = self.software_plan("software_install", "1.0.0", operation_id="op-install")
        install_args = self.software_args(install, "1.0.0", name="install.json")

        def installed_one():
            self.clear_prefix()
            result = run(*install_args)
            self.assertEqual((result.code, result.err), (0, ""))
            self.assertEqual(json.loads(result.out)["state"], "verified", result.out)

        installed_one()
        # The prefix digest leaves identities out, so this plan fits every
        # prefix installed_one makes.
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-update")
        args = self.software_args(answer, "1.2.0", name="update.json")
        expected = self.expected_answer(answer, "software_update", "1.2.0")
        return self.kill_every(call, installed_one, args, expected, "1.2.0", ["1.0.0", "1.2.0"])
