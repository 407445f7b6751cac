"""Changes whose flushes to disk fail. Each run has its Nth fsync fail with
EIO (N = 1, 2, ...), directories' and files' alike, until a run no longer
reaches an fsync whose failure matters. A change whose durability could not
be established must not be answered as done. A refusal that does not ask
for recovery must leave the target as it was, the change undone before the
answer; and recover-operation must then succeed and leave the target byte
for byte as it was before the change or as a complete change leaves it, and
planning must work again."""

import json
import os
import shutil
import subprocess

from apply_support import CONTROL, STRACE, ApplyTest, make_bundle, ptrace_refusal, snapshot, traced_run, write
from support import BIN, run

# A bound on the loop, far above the fsyncs of the changes below.
MAX_RUNS = 200


def fsync_count(args, log):
    """How many fsyncs a whole run of `args` makes, from strace's own log."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", "ASAN_OPTIONS": "detect_leaks=0"}
    subprocess.run([STRACE, "-f", "-qq", "-o", log, "-e", "trace=fsync", BIN, *args], capture_output=True, env=env,
                   timeout=120)
    with open(log, errors="replace") as f:
        return sum(1 for line in f if "fsync(" in line)


class SyncFailureTest(ApplyTest):
    def setUp(self):
        reason = ptrace_refusal()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.images = os.path.join(self.tmp, "images")
        os.mkdir(self.images)
        self.journal = os.path.join(self.target, CONTROL, "journal.json")
        write(self.target, "AGENTS.md", "# my own notes\n")
        write(self.target, "settings.json", '{"theme":"dark"}', mode=0o600)
        write(self.target, "skills/mine/notes.md", "mine\n")
        write(self.target, "auth.json", "{}", mode=0o600)
        run("recover-operation", "--target", self.target, "--json")

    def image(self, name):
        path = os.path.join(self.images, name)
        shutil.copytree(self.target, path, symlinks=True)
        return path

    def fail_each_fsync(self, before_image, args, best_effort=()):
        """Runs `args` from `before_image` whole, then with its 1st, 2nd, ...
        fsync failing. Every run that meets a failing fsync is refused, except
        at the fsyncs `best_effort` counts from the end (1 the last), whose
        failure loses nothing the change depends on."""
        view = lambda: snapshot(self.target, skip_backups=True)
        self.reset_target(before_image)
        before = view()
        total = fsync_count(args, os.path.join(self.images, "fsyncs.log"))
        self.reset_target(before_image)
        complete = run(*args)
        self.assertEqual(json.loads(complete.out)["state"], "verified", complete.out + complete.err)
        after = view()
        self.assertNotEqual(before, after)

        for when in range(1, MAX_RUNS):
            with self.subTest(fsync=when):
                self.reset_target(before_image)
                failed = traced_run(args, f"fsync:error=EIO:when={when}")
                self.assertEqual((failed.returncode, failed.stderr.decode()), (0, ""))
                answer = json.loads(failed.stdout)
                if answer["state"] == "verified":
                    self.assertIn(when, [total + 1] + [total + 1 - k for k in best_effort],
                                  "a change was answered as done although a flush it depends on failed")
                    self.assertEqual(view(), after)
                    if when == total + 1:
                        return
                    continue
                self.assertEqual(answer["state"], "refused", answer)
                if answer["reason"] != "recovery_required":
                    # Refused and undone before the answer: as it was, no journal.
                    self.assertFalse(os.path.exists(self.journal), answer)
                    self.assertEqual(view(), before, answer)
                recovered = self.recover()
                self.assertEqual(recovered["state"], "verified", recovered)
                self.plan("backup", operation_id="op-check")
                self.assertIn(view(), (before, after), "recovery left a target that is neither before nor after")
        self.fail("the change never completed")

    def test_undo_failing_too_leaves_the_journal(self):
        # Every fsync from the Nth on fails, so an apply whose effect failed
        # cannot undo it either: the journal stays and the answer says that
        # recovery is required. Recovery, with the disk well again, resolves it.
        args = self.install_answer()
        before_image = self.image("before")
        self.assertEqual(json.loads(run(*args).out)["state"], "verified")
        after = snapshot(self.target, skip_backups=True)
        undo_failed = []
        for when in range(1, MAX_RUNS):
            with self.subTest(fsync=when):
                self.reset_target(before_image)
                before = snapshot(self.target, skip_backups=True)
                failed = traced_run(args, f"fsync:error=EIO:when={when}+")
                answer = json.loads(failed.stdout)
                if answer["state"] == "verified":
                    break
                self.assertEqual(answer["state"], "refused", answer)
                if os.path.exists(self.journal):
                    self.assertEqual(answer["reason"], "recovery_required", answer)
                    self.assertTrue(answer["detail"].endswith("; recovery is required: run recover-operation"), answer)
                    if "; undoing the change from slot-000000000001 failed too: " in answer["detail"]:
                        undo_failed.append(when)
                recovered = self.recover()
                self.assertEqual(recovered["state"], "verified", recovered)
                self.plan("backup", operation_id="op-check")
                if recovered.get("phase") == "prepared" or when in undo_failed:
                    self.assertEqual(snapshot(self.target, skip_backups=True), before)
                self.assertIn(snapshot(self.target, skip_backups=True), (before, after))
        self.assertTrue(undo_failed, "no run failed in its effect and in its undo")

    def test_batched_sync_failing(self):
        # The capture's copies and the change's writes are each made durable
        # by one sync of the filesystem (the first and the second syncfs), and
        # a file's write error shows when its writeback is waited for. Any of
        # them failing refuses the change, which leaves the target as it was.
        args = self.install_answer()
        before_image = self.image("before")
        before = snapshot(self.target, skip_backups=True)
        for inject in ("syncfs:error=EIO:when=1", "syncfs:error=EIO:when=2", "sync_file_range:error=EIO:when=1+"):
            with self.subTest(inject=inject):
                self.reset_target(before_image)
                failed = traced_run(args, inject, trace=inject.split(":")[0])
                answer = json.loads(failed.stdout)
                self.assertEqual(answer["state"], "refused", answer)
                self.assertNotEqual(answer["reason"], "recovery_required", answer)
                self.assertFalse(os.path.exists(self.journal), answer)
                self.assertEqual(snapshot(self.target, skip_backups=True), before)
                # A capture cut short leaves its slot for recovery to set aside.
                self.assertEqual(self.recover()["state"], "verified")
                self.plan("backup", operation_id="op-check")
                self.assertEqual(snapshot(self.target, skip_backups=True), before)

    def install_answer(self, *flags):
        files = {"AGENTS.md": b"# setup\n", "settings.json": b'{"model":"m1"}', "skills/demo/SKILL.md": b"# demo\n",
                 "prompts/review.md": b"review\n"}
        bundle = make_bundle(self.tmp, files)
        answer = self.plan("install", *bundle, *flags)
        return self.apply_args(answer, *bundle, name="install.json")

    def test_install(self):
        before = self.image("before")
        self.fail_each_fsync(before, self.install_answer())

    def test_install_with_a_native_capture(self):
        before = self.image("before")
        self.fail_each_fsync(before, self.install_answer("--capture-mode", "complete_native"))

    def test_remove_and_restore(self):
        self.assertEqual(json.loads(run(*self.install_answer()).out)["state"], "verified")
        installed = self.image("installed")
        remove = self.plan("remove", operation_id="op-remove")
        self.fail_each_fsync(installed, self.apply_args(remove, name="remove.json"))

        # Restoring the slot the install captured; the hold the restore places
        # on its source is released just before the journal is cleared, and a
        # release lost in a crash only leaves the slot held (for recovery to
        # release, as the journal still names it).
        self.reset_target(installed)
        restore = self.plan("restore", "--backup-ref", "slot-000000000001", operation_id="op-restore")
        self.fail_each_fsync(installed, self.apply_args(restore, name="restore.json"), best_effort=(2,))


if __name__ == "__main__":
    import unittest

    unittest.main()
