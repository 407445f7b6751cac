"""Crash tests: a change's sync points counted under strace, then the change
killed with SIGKILL at each of them, every fsync, syncfs, sync_file_range and
rename counted one by one, then recover-operation, then a plan. A call the
program repeats over many files at one place is killed at its first
repetitions, not at every one (distinct_points). After every
kill recovery must succeed, planning must work, the target must be byte for
byte as it was before the change or as a complete run leaves it (the backup
pool aside, and the lock file's holder line), and no slot may stay held that
was not held before; a native capture's own new slot is born held, by
design. Recovery is then killed the same way at every sync point of undoing
the change (from the kill at the journal's commit, where it has the most to
undo) and run again, with the same checks.

A table of changes is run side by side in worker threads, each worker in a
target directory of its own, since a plan binds the target's path. A worker
builds each starting state it needs once and copies it back before every
kill."""

import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
from dataclasses import dataclass

import support
from apply_support import (CONTROL, REGION, STATE_FILE, STRACE, apply_command, make_bundle, plan_operation, ptrace_refusal,
                           snapshot, write)

# Batched flushes start each file's writeback and wait for it
# (sync_file_range), then sync the filesystem once (syncfs).
SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync_file_range", "rename", "renameat", "renameat2")
PHASES = {"none", "prepared", "committed"}
NATIVE_HOLD = b"preserved native setup"
# What a maintenance change takes from the clock: its operation identifier,
# and with it the digest of the plan it built.
CLOCK_MEMBERS = ("operation_id", "provider_plan_digest")
DIGESTS = os.path.join(CONTROL, "written-digests.json")
RECOVER = ["recover-operation", "--json", "--target"]


# The program runs thousands of times here. A killed run never exits, so
# its leak check is moot; nor does anything here add to what the other tests
# check of global buffers, whose registration costs a sanitized start a
# thousand system calls, each a ptrace stop under strace. Heap checks stay;
# a report of one names eight frames of where the memory was allocated and
# freed rather than thirty, since every new stack kept touches another page
# of the sanitizer's table (a third of a start's page faults).
LIGHT = {"ASAN_OPTIONS": "detect_leaks=0:report_globals=0:malloc_context_size=8"}


def prepare_kill_loop(test):
    """Skips `test` where ptrace is refused, since the sync points are counted
    under strace; every later run of the program through support.run in
    `test` takes the kill loops' lighter sanitizer options (see LIGHT)."""
    reason = ptrace_refusal()
    if reason:
        test.skipTest(reason)
    patch = unittest.mock.patch.dict(os.environ, LIGHT)
    patch.start()
    test.addCleanup(patch.stop)


def _env():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", **LIGHT}


# Kills the program at a chosen call from inside (see tests/support/kill_at.c).
KILL_AT_LIBRARY = os.environ.get("TOLO_KILL_AT_LIBRARY",
                                 os.path.join(os.path.dirname(support.BIN), "tests/libkill-at.so"))
PRELOADED = {"LD_PRELOAD": KILL_AT_LIBRARY, "ASAN_OPTIONS": LIGHT["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}


class SyncPoint(tuple):
    """(name, number among calls of that name, strace's line), with `site`:
    where in the program the call was made (a digest of its stack)."""
    site = None


def traced(args, env=None):
    """Runs the program to its end under strace; gives its sync calls in order
    as SyncPoints and the run. Fails unless the kill library saw each call
    too, so that a kill at any of these points is a kill where strace puts
    it. `env` adds to the program's environment (NO_EXCHANGE, say)."""
    with tempfile.NamedTemporaryFile(prefix="tolo-strace-") as log, \
            tempfile.NamedTemporaryFile(prefix="tolo-kill-counts-") as seen, \
            tempfile.NamedTemporaryFile(prefix="tolo-kill-sites-") as sites:
        # Only counting here, so strace may stop at the traced calls alone.
        # The library is given to the program alone, not to strace.
        proc = subprocess.run([STRACE, "-f", "--seccomp-bpf", "-qq", "-s", "256", "-o", log.name, "-e",
                               "trace=" + ",".join(SYNC_CALLS), "-E", "LD_PRELOAD=" + KILL_AT_LIBRARY,
                               "-E", "ASAN_OPTIONS=" + PRELOADED["ASAN_OPTIONS"], "-E", "TOLO_KILL_COUNTS=" + seen.name,
                               "-E", "TOLO_KILL_SITES=" + sites.name,
                               *[f"-E{name}={value}" for name, value in (env or {}).items()], support.BIN, *args], capture_output=True, env=_env(), timeout=300)
        lines = log.read().decode(errors="replace").splitlines()
        library_counts = {name: int(n) for name, n in (line.split() for line in seen.read().decode().splitlines())}
        site_of = {(name, int(n)): site for name, n, site in (line.split() for line in sites.read().decode().splitlines())}
    counts, points = {}, []
    for line in lines:
        found = re.match(r"(?:\d+ +)?(\w+)\(", line)
        if found and found.group(1) in SYNC_CALLS and "resumed>" not in line:
            name = found.group(1)
            counts[name] = counts.get(name, 0) + 1
            point = SyncPoint((name, counts[name], line))
            point.site = site_of.get((name, counts[name]))
            points.append(point)
    for name in SYNC_CALLS:
        if library_counts.get(name) != counts.get(name, 0):
            raise AssertionError(f"strace saw {counts.get(name, 0)} {name} calls, the kill library "
                                 f"{library_counts.get(name)}: {proc.stderr.decode(errors='replace')}")
    return points, proc


def distinct_points(points, keep=()):
    """The points worth a kill of their own: each call site once where it
    follows the same site as before, so that a call repeated over many files
    (a flush per file, or a flush and a rename per file) is killed at its
    first repetitions only, and a site met again after another is killed
    there too; with the points at the indexes in `keep`."""
    chosen, seen, previous = [], set(), None
    for index, point in enumerate(points):
        step = (point.site, previous)
        previous = point.site
        if step in seen and index not in keep:
            continue
        seen.add(step)
        chosen.append(point)
    return chosen


def killed_run(args, call, when, env=None):
    """The program killed on entering its `when`th `call` ("rename,renameat"
    watches both, each counted apart)."""
    return subprocess.run([support.BIN, *args], capture_output=True, timeout=300,
                          env={**_env(), **PRELOADED, **(env or {}), "TOLO_KILL_AT": f"{call}:{when}"})


# Given to traced and killed_run: the filesystem cannot exchange two names.
NO_EXCHANGE = {"TOLO_NO_EXCHANGE": "1"}


def was_killed(proc):
    return proc.returncode in (-9, 128 + 9)


def verified(out):
    try:
        return json.loads(out)["state"] == "verified"
    except (ValueError, KeyError, TypeError):
        return False


@dataclass
class Change:
    name: str
    base: str        # the starting state, one of the table's bases
    command: object  # (Worker) -> the program's arguments; may plan against the target as it stands
    succeeded: object = verified  # tells a complete run by its standard output
    clocked: bool = False  # a maintenance change: the state file's clock-derived members are not compared


class Worker:
    """One target directory, its scratch space and the images of the starting
    states built in it."""

    def __init__(self, root, bases):
        self.root = root
        self.target = os.path.join(root, "target")
        self.bases = bases
        self.images = {}

    def scratch(self, name):
        return os.path.join(self.root, name)

    def save(self, name):
        path = self.scratch("image-" + name)
        if os.path.exists(path):
            shutil.rmtree(path)
        shutil.copytree(self.target, path, symlinks=True)
        return path

    def reset(self, image):
        if os.path.exists(self.target):
            shutil.rmtree(self.target)
        shutil.copytree(image, self.target, symlinks=True)

    def start_from(self, base):
        """Puts the target in the state `base`, built once per worker."""
        if base not in self.images:
            if os.path.exists(self.target):
                shutil.rmtree(self.target)
            os.makedirs(self.target)
            self.bases[base](self)
            self.images[base] = self.save("base-" + base)
        self.reset(self.images[base])

    def run(self, *args):
        result = support.run(*args)
        if result.code != 0:
            raise AssertionError(f"{' '.join(args[:1])} failed: {result.out}{result.err}")
        return result.out


def pool_holds(target):
    """The hold marker of every slot in the pool, and the slot names."""
    pool = os.path.join(target, CONTROL, "backups")
    holds, slots = {}, set()
    if os.path.isdir(pool):
        for name in os.listdir(pool):
            if not name.startswith("slot-"):
                continue
            slots.add(name)
            marker = os.path.join(pool, name, "HELD")
            if os.path.isfile(marker):
                with open(marker, "rb") as f:
                    holds[name] = f.read()
    return holds, slots


def without_state_members(entries, members):
    """A snapshot with `members` taken out of its state file. The digest
    record names the state file's bytes, which those members change: it must
    name those standing beside it, and is compared without them."""
    if STATE_FILE not in entries:
        return entries
    raw = entries[STATE_FILE][2]
    state = json.loads(raw)
    for member in members:
        state.pop(member, None)
    entries = {**entries, STATE_FILE: entries[STATE_FILE][:2] + (json.dumps(state, sort_keys=True),)}
    if DIGESTS in entries:
        record = json.loads(entries[DIGESTS][2])
        if record.pop("state_file", None) != "sha256:" + hashlib.sha256(raw).hexdigest():
            record["state_file"] = "another state file's"
        entries[DIGESTS] = entries[DIGESTS][:2] + (json.dumps(record, sort_keys=True),)
    return entries


class ChangeCheck:
    """The kill loops of one change in one worker; failures are collected as
    texts, so that a thread never raises."""

    def __init__(self, worker, change):
        self.w = worker
        self.change = change
        self.failures = []
        self.kills = 0

    def fail(self, where, text):
        self.failures.append(f"{self.change.name}, killed at {where}: {text}")

    def view(self):
        entries = snapshot(self.w.target, skip_backups=True)
        return without_state_members(entries, CLOCK_MEMBERS) if self.change.clocked else entries

    def check_recovered(self, where):
        """Recovery, a plan and the target after a kill; gives the phase recovery resolved."""
        recovered = support.run(*RECOVER, self.w.target, env=LIGHT)
        if recovered.code != 0 or not verified(recovered.out):
            self.fail(where, f"recovery did not succeed: {recovered.out}{recovered.err}")
            return None
        try:
            plan_operation(self.w.target, "backup", operation_id="op-check", env=LIGHT)
        except AssertionError as e:
            self.fail(where, f"planning after recovery: {e}")
        now = self.view()
        if now not in (self.before, self.after):
            changed = sorted(k for k in set(now) | set(self.before) | set(self.after)
                             if now.get(k) != self.before.get(k) and now.get(k) != self.after.get(k))
            self.fail(where, f"the target is neither before nor after the change: {changed}")
        holds, _ = pool_holds(self.w.target)
        for ref, reason in self.held_before.items():
            if holds.get(ref) != reason:
                self.fail(where, f"the hold on {ref} ({reason!r}) was not kept: {holds.get(ref)!r}")
        for ref, reason in holds.items():
            if ref not in self.held_before and (ref in self.slots_before or reason != NATIVE_HOLD):
                self.fail(where, f"{ref} stays held ({reason!r}) though nobody held it")
        return json.loads(recovered.out).get("phase", "none")

    def run(self):
        w, change = self.w, self.change
        w.start_from(change.base)
        args = change.command(w)
        before_image = w.images[change.base]
        w.reset(before_image)  # as it was before anything was planned
        self.before = self.view()
        self.held_before, self.slots_before = pool_holds(w.target)
        points, complete = traced(args)
        if not change.succeeded(complete.stdout.decode()):
            self.fail("no point", f"the change did not complete: {complete.stdout}{complete.stderr}")
            return
        self.after = self.view()
        if self.after == self.before:
            self.fail("no point", "the change changed nothing")
        if not points:
            self.fail("no point", "the change made no sync call")

        phases, killed_image = set(), None
        commit = max((i for i, p in enumerate(points) if p[0].startswith("rename") and '"journal.json")' in p[2]),
                     default=None)
        commit_point = points[commit] if commit is not None else None
        for call, number, line in distinct_points(points, keep={commit}):
            called = re.search(r"\((.*)\)\s+=", line)
            where = f"{call} #{number} ({called.group(1) if called else line})"
            w.reset(before_image)
            killed = killed_run(args, call, number)
            self.kills += 1
            if not was_killed(killed):
                if not change.succeeded(killed.stdout.decode()) or self.view() != self.after:
                    self.fail(where, f"a run that was not killed is not the complete change: {killed.stdout}")
                continue
            if (call, number) == (commit_point or ())[:2]:
                killed_image = w.save("killed-" + change.name)
            phases.add(self.check_recovered(where))
        if phases != PHASES:
            self.fail("every point", f"the kills met the recovery phases {sorted(map(str, phases))}, not all three")

        # Recovery killed at each of its own sync points, then run again.
        if killed_image is None:
            self.fail("every point", "no kill left the journal's commit undone")
            return
        w.reset(killed_image)
        recovery_points, _ = traced([*RECOVER, w.target])
        for call, number, line in distinct_points(recovery_points):
            where = f"the journal's commit, then recovery at {call} #{number}"
            w.reset(killed_image)
            killed_run([*RECOVER, w.target], call, number)
            self.kills += 1
            self.check_recovered(where)


def run_changes(changes, bases, jobs=None):
    """Runs the kill loops of every change, changes side by side in `jobs`
    workers (TOLO_CRASH_JOBS, else the processors this test may use); gives
    the failures of each change by name and prints how long each took."""
    jobs = jobs or int(os.environ.get("TOLO_CRASH_JOBS", "0")) or len(os.sched_getaffinity(0))
    jobs = max(1, min(jobs, len(changes)))
    pending = queue.Queue()
    for change in changes:
        pending.put(change)
    results = {}
    root = tempfile.mkdtemp(prefix="tolo-crash-")

    def work(number):
        worker = Worker(os.path.realpath(os.path.join(root, f"worker-{number}")), bases)
        os.makedirs(worker.root)
        while True:
            try:
                change = pending.get_nowait()
            except queue.Empty:
                return
            started = time.monotonic()
            check = ChangeCheck(worker, change)
            try:
                check.run()
            except Exception as e:  # a failing helper is a failure of this change, not of the thread
                check.failures.append(f"{change.name}: {type(e).__name__}: {e}")
            results[change.name] = check.failures
            print(f"crash {change.name}: {check.kills} kills in {time.monotonic() - started:.0f} s",
                  file=sys.stderr, flush=True)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    shutil.rmtree(root, ignore_errors=True)
    return results


# Starting states the tables share: the user's own files, then a setup
# installed over the protocol, its capture an owned-path slot or a native one.
INSTALL_FILES = {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "settings.json": b'{"model":"m1"}',
                 "skills/demo/SKILL.md": b"# demo\n", "skills/demo/run.sh": b"#!/bin/sh\necho hi\n",
                 "prompts/review.md": b"review\n"}


def bundle(w, files=INSTALL_FILES, name="install.zip"):
    return make_bundle(w.root, files, modes={"skills/demo/run.sh": 0o755}, name=name)


def protocol_change(w, operation, *plan_flags, apply_flags=(), operation_id="op-change"):
    """apply-operation's arguments for `operation` planned on the target as it stands."""
    answer = plan_operation(w.target, operation, *plan_flags, operation_id=operation_id)
    return apply_command(w.target, answer, w.scratch(f"{operation_id}.json"), *apply_flags)


def pristine(w):
    write(w.target, "AGENTS.md", "# my own notes\n")
    write(w.target, "settings.json", '{"theme":"dark"}', mode=0o600)
    write(w.target, "skills/mine/notes.md", "mine\n")
    write(w.target, "auth.json", "{}", mode=0o600)
    w.run(*RECOVER, w.target)  # the control directory and an empty pool, as any earlier command leaves them


def installed(w, *flags):
    pristine(w)
    files = bundle(w)
    args = protocol_change(w, "install", *files, *flags, apply_flags=files, operation_id="op-install")
    if not verified(w.run(*args)):
        raise AssertionError("the setup was not installed")


def installed_native(w):
    installed(w, "--capture-mode", "complete_native")


def installed_and_held(w):
    # The user holds the slot a restore then reads: their hold must stay.
    installed(w)
    w.run("hold", "--backup", "slot-000000000001", "--reason", "keep", "--target", w.target)


def installed_native_released(w):
    # A native slot is born held; released, a restore from it holds it for
    # itself and must let it go again.
    installed_native(w)
    w.run("release", "--backup", "slot-000000000001", "--target", w.target)


def catalog_drifted(w):
    # A catalog setup installed by the maintenance surface, then edited.
    pristine(w)
    w.run("install", "baseline", "--target", w.target)
    with open(os.path.join(w.target, "AGENTS.md"), "a", encoding="utf-8") as f:
        f.write("drift\n")


def maintenance_change(name, base, *words, reported):
    """A change of the maintenance surface on the worker's target; it reports
    in prose, and its plan takes its identifier from the clock."""
    return Change(name, base, lambda w: [*words, "--target", w.target], succeeded=lambda out: reported in out,
                  clocked=True)


BASES = {"pristine": pristine, "installed": installed, "installed-and-held": installed_and_held,
         "installed-native": installed_native, "installed-native-released": installed_native_released,
         "catalog-drifted": catalog_drifted}


class CrashTable(unittest.TestCase):
    """Runs CHANGES over BASES once for the class; each test method then
    reports one change's failures."""

    CHANGES = []
    BASES = {}
    results = None

    @classmethod
    def setUpClass(cls):
        reason = ptrace_refusal()
        if reason:
            raise unittest.SkipTest(reason)
        cls.results = run_changes(cls.CHANGES, cls.BASES)

    def check(self, name):
        failures = self.results[name]
        self.assertEqual(failures[:8], [], f"{len(failures)} failures")
