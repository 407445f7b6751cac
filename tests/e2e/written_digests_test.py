"""The digests of what the provider wrote stand beside the state file, in
the control directory, and only the commands that decide by them read
them. Traced with strace: the reports and recovery of a clean installed
target open the state file once and never the digest record; a change that
decides by the digests reads it once. A read of it that fails names its
path and the error and moves nothing."""

import os
import re
import shutil
import subprocess
import unittest

import failure_support as f
import support
from apply_support import CONTROL, STATE_FILE, STRACE, make_bundle, ptrace_refusal, snapshot
from forward_support import ForwardTest, contribution_bundle

DIGESTS = "written-digests.json"
FILES = {"AGENTS.md": b"be kind\n", "skills/a/SKILL.md": b"---\nname: a\n---\n"}
IO = "Input/output error"


def traced_opens(tmp, args):
    """The program run with `args` under strace; gives the completed process
    and the path of every open and openat, in order."""
    log = os.path.join(tmp, "opens.log")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", "ASAN_OPTIONS": "detect_leaks=0"}
    proc = subprocess.run([STRACE, "-f", "-qq", "-o", log, "-e", "trace=openat,open", support.BIN, *args],
                          capture_output=True, env=env, timeout=120)
    with open(log, encoding="utf-8", errors="replace") as traced:
        return proc, re.findall(r'open(?:at)?\((?:[^,"]+, )?"([^"]*)"', traced.read())


def opens_of(opened, name):
    """How many opens named the file `name` itself (not its staging name)."""
    return sum(1 for path in opened if os.path.basename(path) == name)


class WrittenDigests(ForwardTest):
    def install(self, forward, files=FILES):
        """`files` installed on the backup path or forward; gives the bundle
        flags."""
        bundle = contribution_bundle(self.tmp, files, {}) if forward else make_bundle(self.tmp, files)
        answer = self.plan("install", *(("--recovery-mode", "forward") if forward else ()), *bundle)
        self.assertEqual(self.apply(answer, *bundle)["state"], "verified")
        self.assertTrue(os.path.isfile(os.path.join(self.target, CONTROL, DIGESTS)))
        return bundle

    def forward_remove_args(self, operation_id):
        return ["plan-operation", "--target", self.target, "--json", "--operation", "remove", "--recovery-mode",
                "forward", "--provider-release-digest", self.release(), "--operation-id", operation_id,
                "--expires-at", "2030-01-01T00:00:00.000Z"]

    def release(self):
        return "sha256:" + "7" * 64

    def opens(self, args):
        """The opens of the state file and of the digest record by a run of
        `args` that must succeed."""
        proc, opened = traced_opens(self.tmp, args)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return opens_of(opened, STATE_FILE), opens_of(opened, DIGESTS)

    @unittest.skipIf(ptrace_refusal() is not None, ptrace_refusal() or "")
    def test_reports_and_recovery_of_a_clean_target_never_open_the_digests(self):
        for forward in (False, True):
            with self.subTest(forward=forward):
                shutil.rmtree(self.target)
                os.mkdir(self.target)
                self.install(forward)
                for args in (["status", "--target", self.target, "--json"], ["status", "--target", self.target],
                             ["recover-operation", "--target", self.target, "--json"]):
                    self.assertEqual(self.opens(args), (1, 0), args[0])

    @unittest.skipIf(ptrace_refusal() is not None, ptrace_refusal() or "")
    def test_a_change_that_decides_by_the_digests_reads_them_once(self):
        bundle = self.install(False)
        # The backup path keeps them in the slot it captures.
        answer = self.plan("replace", *bundle, operation_id="op-2")
        self.assertEqual(self.opens(self.apply_args(answer, *bundle)), (1, 1))
        # A forward remove proves the written files by them.
        self.assertEqual(self.opens(self.forward_remove_args("op-3")), (1, 1))

    def test_a_change_that_writes_no_file_records_no_users_bytes(self):
        """The files a backup-path change did not write itself (a backup
        writes none; a restore puts back what its slot holds, the user's
        edits among it; a patch or a detach of the instruction region writes
        AGENTS.md alone) keep the digests of what the provider wrote, of
        whole files and of the values under its keys: a forward remove then
        refuses to drop the user's edit, as it does right after the edit,
        and leaves every byte as it stands."""
        files = {"skills/a/SKILL.md": FILES["skills/a/SKILL.md"], "settings.json": b'{"model": {"name": "m"}}'}
        edits = {
            "file": ("skills/a/SKILL.md", b"---\nname: a\n---\n- a rule of the user's\n",
                     "skills/a/SKILL.md no longer holds what this provider recorded writing there: the bytes it "
                     "holds now are the user's"),
            "member under the provider's key": (
                "settings.json", b'{"model": {"name": "m", "mine": true}}',
                "settings.json no longer holds what this provider recorded writing under the key model: the value "
                "there now is the user's"),
        }
        region = ":::begin-qarn\nbe brief\n:::end-qarn\n"
        for then in ("backup", "restore", "patch", "detach"):
            for edit, (path, edited, refusal) in edits.items():
                with self.subTest(then=then, edit=edit):
                    shutil.rmtree(self.target)
                    os.mkdir(self.target)
                    bundle = self.install(False, files)
                    with open(os.path.join(self.target, path), "wb") as f:
                        f.write(edited)
                    if then == "backup":
                        self.assertEqual(self.apply(self.plan("backup", operation_id="op-2"))["state"], "verified")
                    elif then == "restore":
                        # The edit goes into the replace's backup, and the
                        # restore puts it back.
                        replace = self.plan("replace", *bundle, operation_id="op-2")
                        self.assertEqual(self.apply(replace, *bundle)["state"], "verified")
                        self.assertEqual(self.apply(self.plan("restore", operation_id="op-3"))["state"], "verified")
                    else:
                        self.assertEqual(self.apply(self.plan("patch_instruction_region", "--instruction-section",
                                                              region, operation_id="op-2"))["state"], "verified")
                        if then == "detach":
                            self.assertEqual(self.apply(self.plan("detach_instruction_region",
                                                                  operation_id="op-3"))["state"], "verified")
                        self.assertEqual(os.path.exists(os.path.join(self.target, "AGENTS.md")), then == "patch")
                    with open(os.path.join(self.target, path), "rb") as f:
                        self.assertEqual(f.read(), edited)
                    before = snapshot(self.target)
                    answer = self.planned("remove", "--recovery-mode", "forward", operation_id="op-4")
                    self.assertEqual(answer["state"], "refused", answer)
                    self.assertIn(refusal, answer["detail"])
                    self.assertEqual(snapshot(self.target), before)

    def test_a_read_of_the_digests_that_fails_moves_nothing(self):
        """The open of the digest record failing with EIO refuses the change
        that reads it, naming the record and the error; nothing is changed,
        and the same command then goes through."""
        self.install(False)
        path = os.path.join(self.target, CONTROL, DIGESTS)
        before = snapshot(self.target)
        proc, _, _ = f.preloaded_run(self.forward_remove_args("op-2"), "openat:1", "EIO", DIGESTS)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        answer = proc.stdout.decode()
        self.assertIn(f"cannot read {path}: {IO}", answer)
        self.assertIn('"state":"refused"', answer)
        self.assertEqual(snapshot(self.target), before)
        self.assertEqual(self.planned("remove", "--recovery-mode", "forward", operation_id="op-2")["state"],
                         "planned")


if __name__ == "__main__":
    unittest.main()
