"""Eight processes at once applying different plans and maintenance changes
to one target, round after round. At most one changes it; every other is
refused at once, with the lock's message or as stale; and afterwards status,
diff, backups and recover-operation agree that the target is whole, and the
user's own files are still there.

Every contender runs under strace, which stops it just after its first try of
the target's lock. Only once all of them have tried (or ended before trying)
are they let go, so each contender meets the lock while the one that took it
still holds it, whatever the machine's load or how late a process started."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import crash_support as c
import support
from apply_support import (REGION, STATE_FILE, ApplyTest, apply_command, make_bundle, plan_operation, read, snapshot,
                           stopped_pids, strace_log, write)

ROUNDS = 3
CONTENDERS = 8
TRIED = re.compile(r"^(\d+) +flock\(\d+, LOCK_EX\|LOCK_NB\)\s+= (0|-1 EAGAIN)", re.M)
USER_FILES = {"notes.md": b"my notes\n", "skills/mine/notes.md": b"mine\n", "auth.json": b"{}",
              "prompts/mine.md": b"my prompt\n"}


def bundle_files(label):
    return {"AGENTS.md": f"# {label}\n\n{REGION}".encode(), "settings.json": b'{"model":"' + label.encode() + b'"}',
            f"skills/{label}/SKILL.md": f"# {label}\n".encode()}


class RaceTest(ApplyTest):
    def setUp(self):
        reason = c.ptrace_refusal()
        if reason:
            self.skipTest(reason)
        super().setUp()
        for rel, data in USER_FILES.items():
            write(self.target, rel, data)
        files = make_bundle(self.tmp, bundle_files("first"), name="first.zip")
        self.apply(self.plan("install", *files), *files)

    def contenders(self, round_number):
        """Eight changes, each planned on the target as it now stands, each
        changing what the provider owns differently from all the others."""
        out = []
        for label in ("apple", "birch"):
            name = f"r{round_number}-{label}"
            files = make_bundle(self.tmp, bundle_files(name), name=f"{name}.zip")
            answer = plan_operation(self.target, "install", *files, operation_id=f"op-{name}")
            out.append((f"install {name}", apply_command(self.target, answer, self.plan_path(name), *files)))
        patch = plan_operation(self.target, "patch_instruction_region", "--instruction-section",
                               REGION.replace("be kind", f"round {round_number}"),
                               operation_id=f"op-r{round_number}-patch")
        out.append(("patch", apply_command(self.target, patch, self.plan_path(f"r{round_number}-patch"))))
        restore = plan_operation(self.target, "restore", "--backup-ref", "slot-000000000001",
                                 operation_id=f"op-r{round_number}-restore")
        out.append(("protocol restore",
                    apply_command(self.target, restore, self.plan_path(f"r{round_number}-restore"))))
        out.append(("install baseline", ["install", "baseline", "--target", self.target]))
        out.append(("install minimal", ["install", "minimal", "--target", self.target]))
        out.append(("select full-auto", ["select", "full-auto", "--target", self.target]))
        out.append(("maintenance restore", ["restore", "--backup", "slot-000000000001", "--target", self.target]))
        self.assertEqual(len(out), CONTENDERS)
        return out

    def plan_path(self, name):
        return os.path.join(self.tmp, f"plan-{name}.json")

    def outcome(self, args, proc):
        """"changed", "locked" or "stale" by what the run answered; the answer
        itself otherwise."""
        out, err = proc.stdout.decode(), proc.stderr.decode()
        lock = f"another process holds {self.target}/.tolo-setup-system/target.lock"
        if args[0] == "apply-operation":
            answer = json.loads(out) if proc.returncode == 0 and out else {}
            if answer.get("state") == "verified":
                return "changed"
            if answer.get("reason") == "provider_unavailable" and answer.get("detail") == lock:
                return "locked"
            if answer.get("reason") == "stale":
                return "stale"
            return out + err
        if proc.returncode == 0 and ("Applied setup" in out or "Restored" in out):
            return "changed"
        if err == f"tolo-setup-system: provider_unavailable: {lock}\n":
            return "locked"
        if err.startswith("tolo-setup-system: stale: "):
            return "stale"
        return out + err

    def test_rounds_of_eight_contenders(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", **c.LIGHT}
        lock = os.path.join(os.path.realpath(self.target), ".tolo-setup-system", "target.lock")
        slots = 1
        for round_number in range(1, ROUNDS + 1):
            with self.subTest(round=round_number):
                contenders = self.contenders(round_number)
                before = snapshot(self.target, skip_backups=True)
                logs = [os.path.join(self.tmp, f"race-{round_number}-{i}.log") for i in range(len(contenders))]
                procs = [subprocess.Popen([c.STRACE, "-f", "-qq", "-o", log, "-P", lock, "-e", "trace=flock", "-e",
                                           "inject=flock:signal=STOP:when=1", support.BIN, *args],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                         for log, (_, args) in zip(logs, contenders)]
                outputs = [None] * len(procs)

                def reap(i):
                    out, err = procs[i].communicate(timeout=300)
                    outputs[i] = subprocess.CompletedProcess(procs[i].args, procs[i].returncode, out, err)

                reapers = [threading.Thread(target=reap, args=(i,)) for i in range(len(procs))]
                for reaper in reapers:
                    reaper.start()
                tries = self.meet_at_lock(procs, logs)
                for reaper in reapers:
                    reaper.join()
                outcomes = [self.outcome(args, proc) for (_, args), proc in zip(contenders, outputs)]
                labelled = list(zip((label for label, _ in contenders), outcomes))
                print(f"race round {round_number}: {labelled}", file=sys.stderr, flush=True)
                for label, outcome in labelled:
                    self.assertIn(outcome, ("changed", "locked", "stale"), label)
                winners = [i for i, outcome in enumerate(outcomes) if outcome == "changed"]
                self.assertLessEqual(len(winners), 1, labelled)
                # The lock was held by at most one at the meeting; a winner took
                # it there, and every contender refused by it was refused there,
                # without waiting.
                self.assertLessEqual(list(tries.values()).count("0"), 1, tries)
                for i, outcome in enumerate(outcomes):
                    if outcome == "changed":
                        self.assertEqual(tries.get(i), "0", labelled[i])
                    if outcome == "locked":
                        self.assertEqual(tries.get(i), "-1 EAGAIN", labelled[i])
                slots += len(winners)
                self.check_whole(before, bool(winners), slots)

    def meet_at_lock(self, procs, logs):
        """Waits until every contender has tried the lock and stopped, or has
        ended, then lets them all go; answers each one's try by index."""
        deadline = time.monotonic() + 300
        while True:
            texts = [strace_log(log) for log in logs]
            met = all(proc.poll() is not None or stopped_pids(text) for proc, text in zip(procs, texts))
            if met or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        tries = {}
        for i, text in enumerate(texts):
            tried = TRIED.search(text)
            if tried:
                tries[i] = tried.group(2)
            for pid in stopped_pids(text):
                os.kill(pid, signal.SIGCONT)
        self.assertTrue(met, "the contenders never all reached the lock")
        return tries

    def check_whole(self, before, changed, slots):
        # Nothing half-done is left for recovery.
        self.assertEqual(self.recover(), {"state": "verified", "recovered": False,
                                          "detail": "no journal is published; there is nothing to resolve"})
        if not changed:
            self.assertEqual(snapshot(self.target, skip_backups=True), before)
        status = json.loads(self.ok_run("status", "--json", "--target", self.target))
        self.assertIsNone(status["journal"])
        self.assertEqual(status["provider_state"]["drift_state"], "clean", status)
        self.assertEqual(status["target_digest"], json.loads(read(self.target, STATE_FILE))["target_identity_digest"])
        refs = [slot["backup_ref"] for slot in status["backups"]]
        self.assertEqual(len(refs), slots)
        self.assertEqual(refs[0], json.loads(read(self.target, STATE_FILE))["backup_ref"])
        self.assertEqual(self.ok_run("diff", "--target", self.target).splitlines()[0],
                         "The target matches the setup recorded in it.")
        listing = self.ok_run("backups", "--target", self.target)
        for ref in refs:
            self.assertIn(f"  {ref}", listing)
        for rel, data in USER_FILES.items():
            self.assertEqual(read(self.target, rel), data, rel)
        self.plan("backup", operation_id="op-check")

    def ok_run(self, *args):
        result = support.run(*args)
        self.assertEqual((result.code, result.err), (0, ""), args)
        return result.out


if __name__ == "__main__":
    import unittest
    unittest.main()
