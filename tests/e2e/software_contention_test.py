"""Other callers on a prefix while one software apply runs. The writer is
stopped at each of its steps (on entering every fsync and rename it makes,
by the preloaded hook of tests/support/kill_at.c); a contender runs then,
itself stopped under strace just after its first lock try, and is let go
only once the writer has gone on to its next step. Every contender is
refused at that first try, by the prefix's lock, and the writer, which no
contender may disturb, answers verified.

The writer reads its verified archive within a 20-second budget of the wall
clock, which goes on while the writer stands stopped. So contenders run at
the steps where the archive is open only for the first CONTENDED_READING
seconds after it was first seen open; the writer's remaining steps there
are let go at once."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

import crash_support as c
import support
from apply_support import ptrace_refusal, stopped_pids, strace_log
from software_support import STORE, SoftwareTest

FIRST_TRY = re.compile(r"^\d+ +flock\(\d+, ([A-Z_|]+)\)\s+= (.*)$", re.M)
STEPS = "fsync,fdatasync,rename,renameat,renameat2:1"
CONTENDED_READING = 8.0


def process_state(pid):
    """The state letter of /proc/<pid>/stat ("T" when stopped), None once
    reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def holds_archive(pid):
    """Whether the stopped process has a release archive open."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").endswith((".tar.gz", ".zip")):
                return True
        except OSError:
            pass
    return False


class Contention(SoftwareTest):
    def setUp(self):
        reason = ptrace_refusal()
        if reason:
            self.skipTest(reason)
        super().setUp()

    def test_contenders_are_refused_at_once_at_every_step_of_an_update(self):
        installed = self.install("1.0.0")
        update = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        removal = self.software_plan("software_remove", "1.0.0", operation_id="op-3")
        lock = os.path.join(self.prefix, STORE, "target.lock")
        refused = json.dumps({"state": "refused", "rejected": True, "reason": "provider_unavailable",
                              "detail": f"another process holds {lock}"}, separators=(",", ":")) + "\n"
        contenders = [
            ("another plan", self.software_args(removal, "1.0.0", name="op-3.json", artifacts=[]), refused, ""),
            ("the ended install again", self.software_args(installed, "1.0.0", name="op-1.json"), refused, ""),
            ("the same plan cancelled", self.software_args(update, "1.2.0", name="cancel.json", artifacts=[]) +
             ["--cancel"], refused, ""),
            ("rollback", ["rollback", "--to", "1.0.0", "--prefix", self.prefix], "",
             f"tolo-setup-system: provider_unavailable: another process holds {lock}\n"),
        ]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", **c.LIGHT}
        writer = subprocess.Popen([support.BIN, *self.software_args(update, "1.2.0", name="op-2.json")],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env={**env, **c.PRELOADED, "TOLO_STOP_AT": STEPS})
        steps = 0
        reading_since = None
        try:
            while self.next_stop(writer):
                if holds_archive(writer.pid):
                    reading_since = reading_since or time.monotonic()
                    if time.monotonic() - reading_since > CONTENDED_READING:
                        os.kill(writer.pid, signal.SIGCONT)
                        continue
                label, args, out, err = contenders[steps % len(contenders)]
                steps += 1
                with self.subTest(step=steps, contender=label):
                    self.contend(writer, args, out, err, steps)
        finally:
            if writer.poll() is None:
                writer.kill()
                os.kill(writer.pid, signal.SIGCONT)
            out, err = writer.communicate(timeout=300)
        self.assertGreater(steps, 10)
        self.assertEqual(json.loads(out), self.expected_answer(update, "software_update", "1.2.0"), err)
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])

    def next_stop(self, writer):
        """Waits until the writer stands stopped at a step (True) or has
        ended (False)."""
        deadline = time.monotonic() + 300
        while writer.poll() is None:
            if process_state(writer.pid) == "T":
                return True
            self.assertLess(time.monotonic(), deadline, "the writer neither stopped nor ended")
            time.sleep(0.005)
        return False

    def contend(self, writer, args, out, err, steps):
        log = os.path.join(self.tmp, f"contender-{steps}.strace")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", **c.LIGHT}
        contender = subprocess.Popen([c.STRACE, "-f", "-qq", "-o", log, "-e", "trace=flock", "-e",
                                      "inject=flock:signal=STOP:when=1", support.BIN, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            # The contender ends, or stops holding whatever its first try won.
            deadline = time.monotonic() + 300
            while contender.poll() is None and not stopped_pids(strace_log(log)):
                self.assertLess(time.monotonic(), deadline, "the contender neither stopped nor ended")
                time.sleep(0.005)
            # Meanwhile the writer takes its next step.
            os.kill(writer.pid, signal.SIGCONT)
            self.next_stop(writer)
        finally:
            for pid in stopped_pids(strace_log(log)):
                os.kill(pid, signal.SIGCONT)
            result = contender.communicate(timeout=300)
        self.assertEqual((result[0].decode(), result[1].decode()), (out, err))
        first = FIRST_TRY.search(strace_log(log))
        self.assertIsNotNone(first, "the contender never tried a lock")
        self.assertEqual(first.groups(), ("LOCK_EX|LOCK_NB", "-1 EAGAIN (Resource temporarily unavailable)"))


if __name__ == "__main__":
    unittest.main()
