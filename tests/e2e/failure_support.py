"""Changes whose writes, renames, unlinks, mkdirs and opens fail. A change's
calls of each kind are counted once (tests/support/fail_at.c, preloaded
into the program, counts what the program calls through libc, its records
store's calls among them), then the change is run again with its Nth call of
that kind failing with ENOSPC or EIO. Every such run must be refused, or
be the complete change; it must change nothing outside its target or
prefix; and after recovery (recover-operation on the backup path, the same
apply again on the forward and software paths) the target or prefix must be
whole in the state before the change or in the state after it, with the
change still possible where it was not made. A refusal caused by an EIO
names that error, never another cause.

What each failed point checks is the crash tables' own invariant: the
backup path's through crash_support.ChangeCheck, the forward path's through
ForwardApplyCrashTest, the software path's through SoftwareCrashTest.

Which points run: every kth call of each kind (write, rename, unlink, mkdir,
open, and for the software and forward scenarios fsync, for the forward ones
read), k chosen so that each kind gets
a few (see points); the workers keep to the scenarios they have set up,
since setting one up costs several runs. A scenario may also pin calls that
always fail, those where a fault was found among them.

The backup path's and the forward path's scenarios stand here; the software
path's in failure_software_support, recovery's in failure_recovery_support."""

import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

import crash_support as c
import support
from apply_support import CONTROL, write
from support import run

# The kinds of call failed, each with the functions that make it.
KINDS = {"write": ("write", "pwrite"), "rename": ("rename", "renameat", "renameat2"), "unlink": ("unlink", "unlinkat"),
         "mkdir": ("mkdir", "mkdirat"), "open": ("open", "openat", "openat2")}
ERRORS = ("ENOSPC", "EIO")
# The system's text of each error, which a refusal caused by it names.
ERROR_TEXTS = {name: os.strerror(getattr(errno, name)) for name in ERRORS}
# The calls that change the disk: a refusal at one of them knows its cause.
CHANGING = {*KINDS["write"], *KINDS["rename"], *KINDS["unlink"], *KINDS["mkdir"], "fsync", "fdatasync"}
# What a refusal caused by an injected EIO names: the system's text, or
# SQLite's for an I/O error its file-access layer met.
IO_ERROR_TEXTS = (ERROR_TEXTS["EIO"], "disk I/O error")
# What a software refusal names as its way out: the command again (or its
# plan applied again), a recovery, a rollback, a cancellation, or what to move.
WAY_OUT = re.compile(r"again|recover-operation|rollback --to|--cancel|move it")
# In the test command, every kth call of a kind, k chosen so that each kind
# gets EACH points; TOLO_FAIL_STRIDE=k sets k (1: every call, as
# scripts/failure-sweep does), TOLO_FAIL_KINDS ("write,rename") the kinds.
EACH = 3
STRIDE = int(os.environ.get("TOLO_FAIL_STRIDE", "0"))
if os.environ.get("TOLO_FAIL_KINDS"):
    KINDS = {kind: KINDS[kind] for kind in os.environ["TOLO_FAIL_KINDS"].split(",") if kind in KINDS}

FAIL_AT_LIBRARY = os.environ.get("TOLO_FAIL_AT_LIBRARY",
                                 os.path.join(os.path.dirname(support.BIN), "tests/libfail-at.so"))
PRELOADED = {"LD_PRELOAD": FAIL_AT_LIBRARY, "ASAN_OPTIONS": c.LIGHT["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}


def points(counts, functions):
    """The calls of one kind to fail, as (function, N, error): every kth of
    the kind's calls, its functions' calls taken one function after the
    other, the error alternating."""
    calls = [(function, n) for function in functions for n in range(1, counts.get(function, 0) + 1)]
    stride = STRIDE or max(1, -(-len(calls) // EACH))
    return [(*calls[i], ERRORS[k % 2]) for k, i in enumerate(range(0, len(calls), stride))]


def preloaded_run(args, fail_at=None, error="ENOSPC", named=None, beneath=False):
    """The program run with the library preloaded, failing `fail_at`
    ("openat:12") with `error`, counting only the calls given a path that
    holds `named` when one is given (with `beneath`, a path relative to a
    directory taken with the directory's); gives the completed process, the
    calls seen by function and the line naming what the failed call was
    given."""
    with tempfile.NamedTemporaryFile(prefix="tolo-fail-counts-") as seen:
        env = {**c._env(), **PRELOADED, "TOLO_FAIL_COUNTS": seen.name, "TOLO_FAIL_ERRNO": error}
        if fail_at:
            env["TOLO_FAIL_AT"] = fail_at
        if named:
            env["TOLO_FAIL_NAMED"] = named
        if beneath:
            env["TOLO_FAIL_BENEATH"] = "1"
        if os.environ.get("TOLO_FAIL_TRACE"):
            env["TOLO_FAIL_TRACE"] = "1"
        proc = subprocess.run([support.BIN, *args], capture_output=True, timeout=300, env=env)
        lines = seen.read().decode(errors="replace").splitlines()
    # Each function's calls seen, failed, and seen given a path holding `named`.
    counts = {line.split()[0]: tuple(int(n) for n in line.split()[1:4]) for line in lines if not line.startswith("at ")}
    at = next((line[3:] for line in lines if line.startswith("at ")), "")
    return proc, counts, at


def wait_stopped_or_ended(proc):
    """True once the process stands stopped, False once it has ended."""
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "T":
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    return False


def logged_calls(args, named):
    """The calls the program makes at paths beneath `named` (a directory,
    its own path included), in order, each as [function, path]."""
    with tempfile.NamedTemporaryFile(prefix="tolo-fail-log-") as log:
        env = {**c._env(), **PRELOADED, "TOLO_FAIL_NAMED": named, "TOLO_FAIL_BENEATH": "1",
               "TOLO_FAIL_LOG": log.name}
        subprocess.run([support.BIN, *args], capture_output=True, timeout=300, env=env)
        return [line.rstrip("\n").split(" ", 1) for line in log.read().decode(errors="replace").splitlines(True)]


def stopped_at(args, named, call, act):
    """Runs the program stopped on entering `call` ("openat:3", counted as
    logged_calls counts beneath `named`), runs `act` while it stands there,
    lets it go on; gives (exit code, stdout, stderr)."""
    env = {**c._env(), **PRELOADED, "TOLO_FAIL_NAMED": named, "TOLO_FAIL_BENEATH": "1", "TOLO_FAIL_AT": call,
           "TOLO_FAIL_ERRNO": "STOP"}
    with subprocess.Popen([support.BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as proc:
        try:
            if wait_stopped_or_ended(proc):
                act()
                os.kill(proc.pid, signal.SIGCONT)
            out, err = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
    return proc.returncode, out, err


def outside(directory, skip):
    """What lies directly in `directory`, but `skip`: kinds, sizes and times."""
    entries = {}
    for name in os.listdir(directory):
        if name in skip:
            continue
        st = os.lstat(os.path.join(directory, name))
        entries[name] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return entries


def answer_of(proc):
    try:
        return json.loads(proc.stdout)
    except ValueError:
        return None


def answered(proc):
    """The JSON answer of a run that completed the change or refused it, as
    a change answers either (exit 0, nothing on stderr); None for anything
    else."""
    answer = answer_of(proc)
    if proc.returncode != 0 or proc.stderr or not isinstance(answer, dict):
        return None
    if answer.get("state") == "verified" or (answer.get("state"), answer.get("rejected")) == ("refused", True):
        return answer
    return None


def installed_over_users_value(w):
    """A setup installed over a settings.json whose model was the user's:
    its removal must give the user's value back."""
    c.pristine(w)
    write(w.target, "settings.json", '{"model":"mine","theme":"dark"}', mode=0o600)
    files = c.bundle(w)
    if not c.verified(w.run(*c.protocol_change(w, "install", *files, apply_flags=files, operation_id="op-install"))):
        raise AssertionError("the setup was not installed")


BASES = {**c.BASES, "installed-over-users-value": installed_over_users_value}


def unslotted(view):
    """A target's view without the slot its state file names."""
    return c.without_state_members(view, ("backup_ref",))


class Scenario:
    """One change: its starting state built once per worker, the change's
    arguments, and the checks of one failed run. `pinned` names calls that
    always fail, as (function, N, error, text the call's path holds or
    None), N "6" or "6+" (the 6th and every later one), those where a
    fault was found among them; `sampled` false keeps
    the scenario to them."""

    name = ""
    pinned = ()
    sampled = True
    # Whether its refusals must name an injected EIO (check_names_io_error).
    names_io_errors = True
    # Only the calls given a path that holds this text are counted and
    # failed, when it is set; with `beneath`, a path relative to a directory
    # is taken with the directory's.
    named = None
    beneath = False
    # Kinds of call this scenario fails besides KINDS.
    extra_kinds = {}

    def prepare(self):
        """Makes, once and before the workers start, what they share."""

    def setup(self, root):
        """Builds the starting state under `root`; gives an object the other
        methods take, with `args`, `directory` (where the target or prefix
        lies) and `own` (its names there)."""
        raise NotImplementedError

    def reset(self, s):
        raise NotImplementedError

    def record_complete(self, s, proc):
        """Checks a complete run and records what it leaves."""
        raise NotImplementedError

    def check_failed(self, s, proc, fail):
        """Checks a run whose call failed; `fail`(text) records a failure."""
        raise NotImplementedError

    def check_names_io_error(self, s, refusal, fail):
        """A refusal of a run whose call failed with EIO names that error:
        the failed call, never something else, is its cause."""
        if self.names_io_errors and s.failed[1] == "EIO" and not any(t in refusal for t in IO_ERROR_TEXTS):
            fail(f"refused without naming the I/O error it met: {refusal}")


class ConfigScenario(Scenario):
    """A change of the backup path, from crash_support's table."""

    def __init__(self, change, pinned=(), sampled=True):
        self.change = change
        self.name = change.name
        self.pinned = pinned
        self.sampled = sampled

    def setup(self, root):
        w = c.Worker(root, BASES)
        os.makedirs(root)
        w.start_from(self.change.base)
        w.args = self.change.command(w)
        w.directory, w.own = root, {"target"}
        w.reset(w.images[self.change.base])
        check = c.ChangeCheck(w, self.change)
        check.before = check.view()
        check.held_before, check.slots_before = c.pool_holds(w.target)
        w.check = check
        return w

    def reset(self, w):
        w.reset(w.images[self.change.base])

    def record_complete(self, w, proc):
        if not self.change.succeeded(proc.stdout.decode()):
            raise AssertionError(f"the change did not complete: {proc.stdout}{proc.stderr}")
        w.check.after = w.check.view()

    def check_failed(self, w, proc, fail):
        check = w.check
        check.failures = []
        answer = answered(proc)
        if not answer:
            fail(f"not an answer: {proc.returncode} {proc.stdout} {proc.stderr}")
            return
        if answer["state"] == "verified":
            if check.view() != check.after:
                fail("answered as done, but the target is not the complete change")
            return
        self.check_names_io_error(w, answer["detail"], fail)
        journal = os.path.join(w.target, CONTROL, "journal.json")
        if answer["reason"] != "recovery_required":
            if os.path.exists(journal):
                fail(f"refused without asking for recovery, but the journal stays: {answer}")
            if check.view() != check.before:
                fail(f"refused without asking for recovery, but the target changed: {answer}")
        check.check_recovered("")
        for text in check.failures:
            fail(text.split(": ", 1)[1])
        if not check.failures and check.view() == check.before:
            # Undone: the same change must still go through. Its capture
            # takes the next slot, which the state file names.
            again = run(*w.args, env=c.LIGHT)
            if not self.change.succeeded(again.out) or unslotted(check.view()) != unslotted(check.after):
                fail(f"the change undone cannot be made again: {again.out}{again.err}")


class Worker:
    """A directory of one thread, and the scenarios set up in it."""

    def __init__(self, root):
        self.root = root
        self.ready = {}

    def get(self, scenario):
        if scenario.name not in self.ready:
            s = scenario.setup(os.path.join(self.root, scenario.name))
            scenario.reset(s)
            proc, counts, _ = preloaded_run(s.args, named=scenario.named, beneath=scenario.beneath)
            scenario.record_complete(s, proc)
            s.counts = {name: seen[2] if scenario.named else seen[0] for name, seen in counts.items()}
            self.ready[scenario.name] = s
        return self.ready[scenario.name]


def _jobs():
    return int(os.environ.get("TOLO_CRASH_JOBS", "0")) or len(os.sched_getaffinity(0))


def fail_every(scenarios):
    """Counts each scenario's calls, then fails each chosen one, spread over
    side-by-side workers, each keeping to the scenarios it has set up while
    they have points left; gives the failures of each scenario by name."""
    root = tempfile.mkdtemp(prefix="tolo-fail-")
    uncounted = list(scenarios)
    pending = {s.name: [] for s in scenarios}
    results = {s.name: [] for s in scenarios}
    measured = {s.name: [] for s in scenarios}
    on = {s.name: 0 for s in scenarios}  # the workers that have set each up
    lock = threading.Condition()
    counting = [0]

    def count(worker, scenario):
        s = worker.get(scenario)
        if hasattr(scenario, "choose"):
            return scenario.choose(s, measured[scenario.name])
        chosen = []
        selected = os.environ.get("TOLO_FAIL_KINDS", "").split(",")
        extra = {k: v for k, v in scenario.extra_kinds.items() if selected == [""] or k in selected}
        for kind, functions in {**KINDS, **extra}.items() if scenario.sampled else ():
            kind_points = points(s.counts, functions)
            measured[scenario.name].append(f"{kind} {sum(s.counts.get(f, 0) for f in functions)}/{len(kind_points)}")
            chosen += [(f, str(n), e, None) for f, n, e in kind_points]
        return chosen + list(scenario.pinned)

    def fail_once(worker, scenario, function, when, error, named):
        s = worker.get(scenario)
        scenario.reset(s)
        around = outside(s.directory, s.own)
        proc, counts, at = preloaded_run(s.args, f"{function}:{when}", error, named, scenario.beneath)
        where = f"{function} #{when}{' of ' + named if named else ''} {error} ({at})"

        def fail(text):
            results[scenario.name].append(f"{scenario.name}, {where}: {text}")
            print(f"FAILED {scenario.name}, {where}: {text}", file=sys.stderr, flush=True)
        if counts.get(function, (0, 0))[1] < 1:
            fail(f"the call was not reached: {counts.get(function)}")
        s.failed = (function, error)
        scenario.check_failed(s, proc, fail)
        if outside(s.directory, s.own) != around:
            fail("something outside the target or prefix changed")

    def next_task(worker):
        """A scenario to count, else a point of one the worker has set up,
        else one of the scenario fewest workers share; None when done."""
        with lock:
            while True:
                if uncounted:
                    counting[0] += 1
                    return uncounted.pop(0), None
                left = [s for s in scenarios if pending[s.name]]
                ready = [s for s in left if s.name in worker.ready]
                if ready or left:
                    scenario = max(ready, key=lambda s: len(pending[s.name])) if ready else \
                        max(left, key=lambda s: len(pending[s.name]) / (on[s.name] + 1))
                    if not ready:
                        on[scenario.name] += 1
                    return scenario, pending[scenario.name].pop(0)
                if not counting[0]:
                    return None
                lock.wait()

    def work(number):
        worker = Worker(os.path.join(root, f"worker-{number}"))
        os.makedirs(worker.root)
        while task := next_task(worker):
            scenario, point = task
            try:
                if point is None:
                    chosen = count(worker, scenario)
                else:
                    fail_once(worker, scenario, *point)
            except Exception as e:  # a failure of this scenario or point, not of the thread
                chosen = []
                results[scenario.name].append(f"{point or 'counting'}: {type(e).__name__}: {e}")
            if point is None:
                with lock:
                    on[scenario.name] += 1
                    pending[scenario.name] += chosen
                    counting[0] -= 1
                    lock.notify_all()

    started = time.monotonic()
    for scenario in scenarios:
        scenario.prepare()
    threads = [threading.Thread(target=work, args=(n,)) for n in range(max(1, _jobs()))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(f"\nfailure points: {time.monotonic() - started:.0f} s; "
          + "; ".join(f"{name}: " + ", ".join(m) for name, m in measured.items()), file=sys.stderr, flush=True)
    shutil.rmtree(root, ignore_errors=True)
    return results


class FailureTable(unittest.TestCase):
    """Runs SCENARIOS once for the class; each test method then reports one
    scenario's failures."""

    SCENARIOS = []
    results = None

    @classmethod
    def setUpClass(cls):
        # Every run of the program here takes the lighter sanitizer options.
        with unittest.mock.patch.dict(os.environ, c.LIGHT):
            cls.results = fail_every(cls.SCENARIOS)

    def check(self, name):
        failures = self.results[name]
        self.assertEqual(failures[:8], [], f"{len(failures)} failures")


def forward_target(root):
    """The target of forward_crash_support under `root`, with its bundle."""
    from forward_crash_support import FILES, SETTINGS, ForwardApplyCrashTest
    from forward_support import contribution_bundle
    t = ForwardApplyCrashTest("run")
    t.tmp, t.target = root, os.path.join(root, "target")
    os.makedirs(t.target)
    write(t.target, "notes.txt", "mine\n", mode=0o644)
    write(t.target, "settings.json", SETTINGS)
    t.bundle = contribution_bundle(t.tmp, FILES, {"settings.json": ("json/1", "model", SETTINGS)})
    return t


class ForwardScenario(Scenario):
    """A forward install, or a forward remove after one, on the target of
    forward_crash_support. Its reads and flushes fail too, and a refusal
    whose call failed with EIO must name that error: a failed call is never
    a change of the target."""

    extra_kinds = {"fsync": ("fsync", "fdatasync"), "read": ("read",)}
    # The first read of the written-fields record (once answered as a stale
    # plan), and the first read of settings.json, the host a key goes to.
    PINNED = (("openat", "1", "EIO", "written-fields.json"), ("read", "1", "EIO", "/settings.json$"))

    def __init__(self, operation):
        self.name = self.operation = operation
        self.pinned = self.PINNED

    def setup(self, root):
        t = forward_target(root)
        install = t.plan("install", "--recovery-mode", "forward", *t.bundle)
        if self.operation == "install":
            t.args = t.apply_args(install, *t.bundle, name="install.json")
        else:
            t.assertEqual(t.apply(install, *t.bundle)["state"], "verified")
            remove = t.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
            t.args = t.apply_args(remove, name="remove.json")
        t.image = t.take_image("before")
        t.before = t.target_files()
        t.directory, t.own = root, {"target"}
        return t

    def reset(self, t):
        t.put_back(t.image)

    def record_complete(self, t, proc):
        t.assertEqual((proc.returncode, proc.stderr), (0, b""))
        t.assertEqual(answer_of(proc)["state"], "verified")
        t.complete = proc.stdout.decode()
        t.expected = t.outcome()
        t.after = t.expected[3]

    def check_failed(self, t, proc, fail):
        answer = answered(proc)
        if not answer:
            fail(f"not an answer: {proc.returncode} {proc.stdout} {proc.stderr}")
            return
        if answer["state"] == "verified":
            if proc.stdout.decode() != t.complete or t.outcome() != t.expected:
                fail("answered as done, but not as the complete change")
            return
        self.check_names_io_error(t, answer["detail"], fail)
        try:
            t.assert_whole(t.before, t.after)
        except AssertionError as e:
            fail(f"refused, but the target is not whole: {e}")
        again = run(*t.args, env=c.LIGHT)
        if (again.code, again.out, again.err) != (0, t.complete, ""):
            fail(f"the same apply again does not finish the change: {answer} then {again.out}{again.err}")
        elif t.outcome() != t.expected:
            fail("the same apply again leaves another outcome than a complete run")
