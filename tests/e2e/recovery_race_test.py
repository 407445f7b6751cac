"""recover-operation stopped at each call it makes on the target's control
directory while the control directory, or the entry the call names, is
swapped for a link to an outside copy holding a canary: whatever recovery
then answers, nothing outside the target is opened, read, flushed, made or
removed, and the outside copy's names, bytes and times stay as they were.

The states cover what recovery resolves: a prepared journal whose slot is
gone (with the staging file a killed journal write leaves), one undone from
its slot, a forward store that cannot be opened, a damaged written-fields
record beside an incomplete capture. Each state's calls are listed once
(tests/support/fail_at.c logs every call given a path in the control
directory); a row stops the program on entering one of them (the same
library, TOLO_FAIL_ERRNO=STOP), swaps, and lets it go on. The first call of
each kind at each path is a row; the states run side by side."""

import concurrent.futures
import ctypes
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import unittest

import crash_support as c
import failure_support as f
import support
from apply_support import CONTROL
from failure_support import wait_stopped_or_ended
from support import run, write_file

# The calls that open, make, rename or remove an entry by name.
PAUSED = ("open", "openat", "openat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rename", "renameat", "renameat2")
ZERO = "sha256:" + "0" * 64
CANARY = b"outside the target\n"
# Held while a thread starts a process and while one writes an outside
# copy: a process started by another thread meanwhile would inherit the
# file being written, and its last close, seen as a write, would come after
# the watch began.
SPAWN = threading.Lock()


def journal(backup_ref, **extra):
    return json.dumps({"schema_version": 1, "phase": "prepared", "operation_id": "op-race", "operation": "install",
                       "plan_digest": ZERO, "target_precondition_digest": ZERO, "backup_ref": backup_ref,
                       **extra}).encode()


def gone_slot(target):
    """A prepared journal whose slot is gone, the staging file of its write
    beside it, and a staging file of the change beside AGENTS.md."""
    control = os.path.join(target, CONTROL)
    write_file(os.path.join(control, "journal.json"),
               journal("slot-000000000007", created_paths=["skills/race"], prior_contents={"AGENTS.md": ZERO}))
    write_file(os.path.join(control, ".journal.json.staging"), journal("slot-000000000007"))
    write_file(os.path.join(target, ".AGENTS.md.staging"), b"# mine\n")


def undone(target):
    """A prepared journal whose slot stands, a directory in its payload:
    recovery puts the target back."""
    control = os.path.join(target, CONTROL)
    write_file(os.path.join(control, "journal.json"), journal("slot-000000000001", created_paths=[]))
    write_file(os.path.join(control, "backups", "slot-000000000001", "payload", "skills", "race", "SKILL.md"),
               b"# race\n")


def damaged_forward_store(target):
    forward = os.path.join(target, CONTROL, "forward")
    write_file(os.path.join(forward, "records.sqlite3"), b"x" * 4096)
    write_file(os.path.join(forward, "records.lock"), b"")


def damaged_record_and_capture(target):
    control = os.path.join(target, CONTROL)
    write_file(os.path.join(control, "written-fields.json"), b"{")
    write_file(os.path.join(control, "backups", "slot-000000000005", "payload", "AGENTS.md"), b"# part\n")


STATES = {"gone slot": gone_slot, "undone": undone, "forward store": damaged_forward_store,
          "damaged record": damaged_record_and_capture}


def copy_fresh(source, destination, made):
    """`source` copied to `destination` (made anew), each path made added to
    `made`."""
    os.mkdir(destination)
    made.append(destination)
    for name in os.listdir(source):
        src, dst = os.path.join(source, name), os.path.join(destination, name)
        if os.path.isdir(src):
            copy_fresh(src, dst, made)
        else:
            with open(src, "rb") as data:
                write_file(dst, data.read())
            made.append(dst)


def times(paths):
    """Each path's kind, size and times, looked at without reading or
    listing anything."""
    found = {}
    for path in paths:
        st = os.lstat(path) if os.path.lexists(path) else None
        found[path] = st and (st.st_mode, st.st_size, st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns)
    return found


class Watch:
    """inotify watches on directories: every open, read, listing, change,
    creation or removal of them or of an entry in them, seen as it happens
    (a flush needs an open)."""

    def __init__(self, directories):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.watched = {}
        for directory in directories:
            wd = self.libc.inotify_add_watch(self.fd, os.fsencode(directory), 0xFFF)  # IN_ALL_EVENTS
            assert wd >= 0, os.strerror(ctypes.get_errno())
            self.watched[wd] = directory

    def events(self):
        """(directory, mask, name) of each event so far; the watch ends."""
        found = b""
        try:
            while True:
                found += os.read(self.fd, 65536)
        except BlockingIOError:
            pass
        finally:
            os.close(self.fd)
        events, at = [], 0
        while at < len(found):
            wd, mask, _, length = struct.unpack_from("iIII", found, at)
            name = found[at + 16:at + 16 + length].rstrip(b"\0").decode(errors="replace")
            events.append((self.watched.get(wd), hex(mask), name))
            at += 16 + length
        return events


def names(root):
    return sorted(os.path.join(base, name) for base, dirs, files in os.walk(root) for name in dirs + files)


def contents(root):
    found = {}
    for base, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(base, name), "rb") as data:
                found[os.path.relpath(os.path.join(base, name), root)] = data.read()
    return found


class State:
    """One state, built once at a target of its own, with the calls its
    recovery makes in the control directory."""

    def __init__(self, tmp, name, build):
        self.name = name
        self.tmp = tmp
        self.target = os.path.join(tmp, "target")
        self.control = os.path.join(self.target, CONTROL)
        write_file(os.path.join(self.target, "settings.json"), b'{"theme":"dark"}')
        write_file(os.path.join(self.target, "AGENTS.md"), b"# mine\n")
        with SPAWN:
            r = run("install", "baseline", "--target", self.target)
        assert (r.code, r.err) == (0, ""), r.err
        build(self.target)
        self.image = os.path.join(tmp, "image")
        shutil.copytree(self.target, self.image, symlinks=True)
        self.calls = self.listed_calls()

    def env(self, **extra):
        return {**c._env(), **f.PRELOADED, "TOLO_FAIL_NAMED": self.control, "TOLO_FAIL_BENEATH": "1", **extra}

    def listed_calls(self):
        """(function, k, path): the first call of each paused function at
        each path, k its number among the function's calls counted."""
        log = os.path.join(self.tmp, "calls")
        with SPAWN:
            subprocess.run([support.BIN, "recover-operation", "--target", self.target, "--json"],
                           capture_output=True, timeout=300, env=self.env(TOLO_FAIL_LOG=log))
        counts, seen, rows = {}, set(), []
        with open(log) as lines:
            for line in lines:
                function, path = line.rstrip("\n").split(" ", 1)
                path = os.path.normpath(path)
                counts[function] = counts.get(function, 0) + 1
                if function in PAUSED and (function, path) not in seen:
                    seen.add((function, path))
                    rows.append((function, counts[function], path))
        return rows

    def reset(self):
        with SPAWN:
            self.reset_held()

    def reset_held(self):
        for path in (self.target, os.path.join(self.tmp, "outside")):
            if os.path.lexists(path):
                shutil.rmtree(path)
        shutil.copytree(self.image, self.target, symlinks=True)
        # The outside copy: the control directory as it stands, and a canary,
        # each entry's access time set before its change: a read or listing
        # of any of them moves it (the filesystem's relatime included).
        self.outside = os.path.join(self.tmp, "outside", CONTROL)
        self.made = [os.path.dirname(self.outside)]
        os.mkdir(self.made[0])
        copy_fresh(os.path.join(self.image, CONTROL), self.outside, self.made)
        write_file(os.path.join(self.outside, "canary"), CANARY)
        self.made.append(os.path.join(self.outside, "canary"))
        for path in self.made:
            st = os.lstat(path)
            os.utime(path, ns=(st.st_mtime_ns - 10 ** 10, st.st_mtime_ns))

    def row(self, function, k, swapped):
        """Stops recovery on entering its kth `function` call in the control
        directory, swaps what `swapped` says ("control": the control
        directory; "entry": what the call names) for a link into the
        outside copy, lets it go on. Gives what the outside copy is, before
        and after, the path swapped and recovery's answer."""
        self.reset()
        # Its names and bytes are known from where they were copied: reading
        # or listing them here would move the times a read by the program is
        # to move.
        before = (times(self.made), sorted(self.made[1:]),
                  {**contents(os.path.join(self.image, CONTROL)), "canary": CANARY})
        counts = os.path.join(self.tmp, "counts")
        watch = Watch([path for path in self.made if os.path.isdir(path)])
        with SPAWN:
            proc = subprocess.Popen([support.BIN, "recover-operation", "--target", self.target, "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=self.env(TOLO_FAIL_AT=f"{function}:{k}", TOLO_FAIL_ERRNO="STOP",
                                                 TOLO_FAIL_COUNTS=counts))
        with proc:
            path = None
            try:
                if wait_stopped_or_ended(proc):
                    with open(counts) as lines:
                        at = next(line for line in lines if line.startswith("at "))
                    path = self.control if swapped == "control" else os.path.normpath(at.rstrip("\n").split(" ", 2)[2])
                    mirrored = os.path.join(self.outside, os.path.relpath(path, self.control))
                    if os.path.lexists(path):
                        os.rename(path, path + ".moved")
                    os.symlink(mirrored, path)
                    os.kill(proc.pid, signal.SIGCONT)
                out, err = proc.communicate(timeout=300)
            finally:
                if proc.poll() is None:
                    proc.kill()
        # Before anything there is read or listed here.
        events, looked = watch.events(), times(self.made)
        after = (looked, names(self.made[0]), contents(self.outside))
        return before, after, events, path, out.decode(errors="replace"), err.decode(errors="replace")


class RecoveryRaceTest(unittest.TestCase):
    def test_a_link_swapped_in_while_recovery_runs_leads_nowhere_outside(self):
        with tempfile.TemporaryDirectory(prefix="tolo-e2e-") as tmp:
            tmp = os.path.realpath(tmp)

            def run_state(name):
                root = os.path.join(tmp, name.replace(" ", "-"))
                os.mkdir(root)
                state = State(root, name, STATES[name])
                results = []
                for function, k, path in state.calls:
                    for swapped in ("control", "entry") if path != state.control else ("control",):
                        results.append(((function, k, path, swapped), state.row(function, k, swapped)))
                return state, results

            with concurrent.futures.ThreadPoolExecutor(max_workers=len(STATES)) as pool:
                done = list(pool.map(run_state, STATES))
        for state, results in done:
            self.assertTrue(results, state.name)
            for (function, k, path, swapped), (before, after, events, link, answer, errors) in results:
                with self.subTest(state=state.name, call=f"{function} {k} {path}", swapped=swapped):
                    self.assertEqual(events, [], (link, answer))
                    self.assertEqual(after, before, (link, answer))
                    self.assertEqual(after[2].get("canary"), CANARY)
                    # A refusal names what it met: the link or a path
                    # reached through it, or the directory it stands in
                    # (a records store named for a file of its own).
                    self.assertEqual(errors, "")
                    result = json.loads(answer)
                    self.assertIn(result["state"], ("verified", "refused"), answer)
                    if link and result["state"] == "refused":
                        self.assertIn(link if swapped == "control" else os.path.dirname(link), result["detail"])


if __name__ == "__main__":
    unittest.main()
