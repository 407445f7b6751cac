"""An apply killed at every fsync it makes. After each kill recover-operation
must succeed, planning must work again, and the target must be byte for byte
either as it was before the apply or as a complete apply leaves it (the
backup pool aside: it may keep the capture or a quarantined part of it, and
the lock file's holder line names the last operation that took it)."""

import hashlib
import json
import os
import shutil

from apply_support import (CONTROL, REGION, STATE_FILE, ApplyTest, make_bundle, ptrace_refusal, snapshot, traced_run,
                           write)
from support import run

# A bound on the loop, far above the fsyncs of the applies below, so that an
# apply that never finishes fails the test instead of hanging it.
MAX_KILLS = 400
STAMP = "OLVENT-TOLO-SETUP.json"


# The calls a run can be killed at: every fsync, or every rename whichever
# form the program uses. strace counts `when` for each system call of a set
# apart, so a program that renames with two of the forms is killed at every
# rename only by a loop per form ("renameat", "renameat2").
KILL_AT = {"fsync": "fsync", "rename": "rename,renameat,renameat2", "renameat": "renameat",
           "renameat2": "renameat2"}


def killed_run(args, when, call="fsync"):
    """The program run under strace, killed on entering its `when`th `call`."""
    return traced_run(args, f"{KILL_AT[call]}:signal=KILL:when={when}",
                      trace="fsync,fdatasync,rename,renameat,renameat2")


def applied(out):
    return json.loads(out)["state"] == "verified"


class CrashTest(ApplyTest):
    def setUp(self):
        reason = ptrace_refusal()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.images = os.path.join(self.tmp, "images")
        os.mkdir(self.images)

    def image(self, name):
        path = os.path.join(self.images, name)
        shutil.copytree(self.target, path, symlinks=True)
        return path

    def kill_at_every_fsync(self, before_image, args, succeeded=applied, view=None):
        """Runs the change `args` from `before_image` once whole, then killed
        at its 1st, 2nd, ... fsync until a run completes. `succeeded` tells a
        complete run by its output; `view` is what is compared of the target."""
        view = view or (lambda: snapshot(self.target, skip_backups=True))
        self.reset_target(before_image)
        before = view()
        complete = run(*args)
        self.assertTrue(succeeded(complete.out), complete.out + complete.err)
        after = view()
        self.assertNotEqual(before, after)

        # The kills must have met each state recovery resolves.
        phases = set()
        for when in range(1, MAX_KILLS):
            with self.subTest(fsync=when):
                self.reset_target(before_image)
                killed = killed_run(args, when)
                if killed.returncode == 0:
                    self.assertTrue(succeeded(killed.stdout.decode()))
                    self.assertEqual(view(), after)
                    self.assertEqual(phases, {"none", "prepared", "committed"})
                    return
                recovered = self.recover()
                self.assertEqual(recovered["state"], "verified", recovered)
                phases.add(recovered.get("phase", "none"))
                self.plan("backup", operation_id="op-check")
                now = view()
                self.assertIn(now, (before, after), "recovery left a target that is neither before nor after")
        self.fail("the apply never completed")

    def populate_user_files(self):
        write(self.target, "AGENTS.md", "# my own notes\n")
        write(self.target, "settings.json", '{"theme":"dark"}', mode=0o600)
        write(self.target, "skills/mine/notes.md", "mine\n")
        write(self.target, "auth.json", "{}", mode=0o600)
        self.recover()  # the control directory and an empty pool, as any earlier command leaves them

    def install_args(self):
        files = {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "settings.json": b'{"model":"m1"}',
                 "skills/demo/SKILL.md": b"# demo\n", "skills/demo/run.sh": b"#!/bin/sh\necho hi\n",
                 "prompts/review.md": b"review\n"}
        bundle = make_bundle(self.tmp, files, modes={"skills/demo/run.sh": 0o755})
        answer = self.plan("install", *bundle)
        return self.apply_args(answer, *bundle, name="install.json")

    def test_install(self):
        self.populate_user_files()
        before = self.image("before-install")
        self.kill_at_every_fsync(before, self.install_args())

    def test_remove(self):
        self.populate_user_files()
        pristine = self.image("pristine")
        install = self.install_args()
        self.reset_target(pristine)
        self.assertEqual(json.loads(run(*install).out)["state"], "verified")
        installed = self.image("installed")
        answer = self.plan("remove", operation_id="op-remove")
        self.kill_at_every_fsync(installed, self.apply_args(answer, name="remove.json"))

    def test_adopt(self):
        # The stamp lies outside what the slot captures: recovery must move
        # it back from the control directory, or the target loses it.
        write(self.target, "AGENTS.md", "rules\n")
        write(self.target, STAMP, json.dumps({
            "schema_version": 1, "product_name": "olvent-tolo-setup", "build_version": "0.9.1",
            "setup_id": "baseline", "canonical_target": self.target,
            "managed_files": {"AGENTS.md": hashlib.sha256(b"rules\n").hexdigest()}}))
        self.recover()

        def view():
            # The maintenance plan's identifier follows the clock, so the
            # state file is compared by the facts that do not.
            entries = snapshot(self.target, skip_backups=True)
            if STATE_FILE in entries:
                state = json.loads(entries[STATE_FILE][2])
                entries[STATE_FILE] = (state["setup_stable_id"], state["written_paths"])
            return entries

        self.kill_at_every_fsync(self.image("before-adopt"), ["adopt", "--target", self.target],
                                 succeeded=lambda out: "now owns" in out, view=view)


if __name__ == "__main__":
    import unittest

    unittest.main()
