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
always fail, those where a fault was found among them."""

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
from apply_support import CONTROL, EXPIRES, RELEASE, STATE_FILE, write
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
    if STATE_FILE not in view:
        return view
    state = json.loads(view[STATE_FILE][2])
    state.pop("backup_ref", None)
    return {**view, STATE_FILE: view[STATE_FILE][:2] + (json.dumps(state, sort_keys=True),)}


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


class SoftwareScenario(Scenario):
    """A software install into a new prefix or into an empty directory, an
    update from 1.0.0 to 1.2.0, the removal of the exposed version, a
    rollback from 1.2.0 to 1.0.0, or the repair of a damaged 1.0.0 by its
    install or its removal, set up as software_crash_support does. Besides
    the crash tables' invariant, a refused apply must name the error its
    failed call was given when that call changes the disk."""

    # A repair's failed open of a directory it lists (openat ".", EIO) is
    # still answered as "software record, content or directory identity is
    # inconsistent"; true once it names the error it met.
    names_io_errors = True

    REPAIRS = {"repair-install": "software_install", "repair-remove": "software_remove"}
    # The store's later commits (its fsyncs) fail too.
    extra_kinds = {"fsync": ("fsync", "fdatasync")}
    PINNED = {
        # The 4th and 5th flush of the store's database itself.
        "update": (("fsync", "4", "ENOSPC", "/records.sqlite3$"), ("fsync", "5", "EIO", "/records.sqlite3$")),
        # The staging tree's mkdir, once "bin" was made in the empty prefix.
        "install-into-empty": (("mkdirat", "1", "EIO", ".incoming-tolo-"),),
    }

    def __init__(self, operation):
        self.name = self.operation = operation
        self.pinned = self.PINNED.get(operation, ())

    def prepare(self):
        from software_support import archive
        for version in ("1.0.0", "1.2.0"):
            archive(version)  # written once per process, not by two workers at a time

    def setup(self, root):
        from software_crash_support import SoftwareCrashTest
        w = SoftwareCrashTest("run")
        w.tmp, w.target, w.prefix = root, os.path.join(root, "target"), os.path.join(root, "prefix")
        os.makedirs(w.target)
        w.directory, w.own = root, {"prefix"}
        w.install_plan = w.software_plan("software_install", "1.0.0", operation_id="op-install")
        if self.operation == "install-into-empty":
            os.makedirs(w.prefix)
            w.install_plan = w.software_plan("software_install", "1.0.0", operation_id="op-install")
        if self.operation in ("install", "install-into-empty"):
            w.args = w.software_args(w.install_plan, "1.0.0", name="install-change.json")
            w.expected = w.expected_answer(w.install_plan, "software_install", "1.0.0")
        elif self.operation == "update":
            w.start_installed()  # the plans below are made for a prefix holding 1.0.0
            update = w.software_plan("software_update", "1.2.0", operation_id="op-update")
            w.args = w.software_args(update, "1.2.0", name="update.json")
            w.expected = w.expected_answer(update, "software_update", "1.2.0")
        elif self.operation in self.REPAIRS:
            w.start_damaged()  # the plan below is made for the damaged prefix
            w.args, w.expected = w.repair_args(self.REPAIRS[self.operation])
        elif self.operation == "remove":
            w.start_installed()
            remove = w.software_plan("software_remove", "1.0.0", operation_id="op-remove")
            w.args = w.software_args(remove, "1.0.0", name="remove.json", artifacts=[])
            w.expected = {"state": "verified", "recovered": [], "operation": "software_remove", "command": "tolo",
                          "version": "1.0.0", "removed": True, "plan_digest": remove["plan_digest"]}
        else:
            w.args = ["rollback", "--prefix", w.prefix, "--to", "1.0.0"]
        return w

    def reset(self, w):
        if self.operation == "install":
            w.clear_prefix()
        elif self.operation == "install-into-empty":
            w.clear_prefix()
            os.makedirs(w.prefix)
        elif self.operation in ("update", "remove"):
            w.start_installed()
        elif self.operation in self.REPAIRS:
            w.start_damaged()
        else:
            back = run("rollback", "--prefix", w.prefix, "--to", "1.2.0", env=c.LIGHT)
            if back.code != 0:  # none yet, or a failed point's leftovers
                w.clear_prefix()
                w.install("1.0.0", operation_id="op-install")
                w.install("1.2.0", "software_update", operation_id="op-update")
                back = run("rollback", "--prefix", w.prefix, "--to", "1.2.0", env=c.LIGHT)
            w.assertEqual((back.code, back.err), (0, ""))

    def finished(self, w, out):
        """Checks what a complete change answers and leaves."""
        from software_crash_support import STORE, store_rows
        if self.operation == "rollback":
            w.assertEqual(out.splitlines()[0], f"{w.prefix}/bin/tolo now runs 1.0.0.")
            w.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])
            return
        if self.operation in self.REPAIRS:
            w.assert_repaired(self.REPAIRS[self.operation], out, w.expected)
            return
        w.assertEqual(json.loads(out), w.expected)
        if self.operation == "remove":
            w.assertEqual(sorted(os.listdir(w.prefix)), [STORE, "bin"])
            w.assertEqual(os.listdir(os.path.join(w.prefix, "bin")), [])
            w.assertEqual(store_rows(w.prefix, "SELECT kind FROM records"), [])
            w.assertEqual(store_rows(w.prefix, "SELECT count(*) AS n FROM operations WHERE active=1"), [{"n": 0}])
        else:
            version = w.expected["version"]
            w.assert_exposes(version, ["1.0.0", "1.2.0"] if self.operation == "update" else ["1.0.0"])

    def record_complete(self, w, proc):
        w.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.finished(w, proc.stdout.decode())

    def check_failed(self, w, proc, fail):
        out, err = proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")
        if self.operation == "rollback":
            # A refused rollback says why in one line, and nothing more.
            done = proc.returncode == 0
            refused = proc.returncode == 1 and not out and re.fullmatch(r"tolo-setup-system: [a-z_]+: [^\n]+\n", err)
        else:
            answer = answered(proc)
            done, refused = answer and answer["state"] == "verified", answer and answer["state"] == "refused"
        if done:
            try:
                self.finished(w, out)
            except AssertionError as e:
                fail(f"answered as done, but not the complete change: {e}")
            return
        function, error = w.failed
        if not refused:
            fail(f"not a refusal: {proc.returncode} {out} {err}")
        else:
            refusal = err if self.operation == "rollback" else answer["detail"]
            self.check_names_io_error(w, refusal, fail)
            if error == "EIO" and not WAY_OUT.search(refusal):
                fail(f"refused naming no way out: {refusal}")
        if refused and self.operation != "rollback":
            if function in CHANGING and ERROR_TEXTS[error] not in answer["detail"]:
                fail(f"refused without naming the {error} it met: {answer['detail']}")
            if answer["detail"].endswith("nothing is pending; once that is put right, plan and apply it again"):
                # A refused write that sends the caller to a new plan leaves
                # nothing that would refuse it.
                from software_support import store_rows
                if os.path.isdir(w.prefix) and (
                        store_rows(w.prefix, "SELECT id FROM operations WHERE active=1") or
                        store_rows(w.prefix, "SELECT kind FROM records WHERE kind!='receipt'")):
                    fail(f"refused with nothing pending, but the store holds a pending operation: {answer['detail']}")
        try:
            w.assert_whole_moment()
        except AssertionError as e:
            fail(f"refused, but the prefix is not whole: {e}")
        again = run(*w.args, env=c.LIGHT)
        try:
            w.assertEqual((again.code, again.err), (0, ""))
            self.finished(w, again.out)
        except AssertionError as e:
            fail(f"the same change again does not finish it: {out}{err} then {e}")
        if [n for n in os.listdir(w.tmp) if n.startswith(".olvent-prefix-")]:
            fail("a prefix being made is left beside the prefix")


# The calls recovery makes on the control directory, by kind: what it reads
# as well as what it changes.
CONTROL_KINDS = {"open": ("open", "openat", "openat2"), "stat": ("fstat", "fstatat"), "read": ("pread",),
                 "lock": ("fcntl", "flock"), "sync": ("fsync", "fdatasync"), "write": ("write", "pwrite"),
                 "rename": ("rename", "renameat", "renameat2"), "unlink": ("unlink", "unlinkat"),
                 "mkdir": ("mkdir", "mkdirat")}
# Errors that pass, besides EIO, each injected at a sample of the calls.
PASSING = ("EACCES", "EMFILE", "ENOMEM", "EINTR", "ENOSPC")
# The first bytes of a rollback journal that a reader must play back.
JOURNAL_MAGIC = bytes.fromhex("d9d505f920a163d7")


def hot_journal(target):
    """Whether the forward store of `target` has a rollback journal standing
    beside it that opening the store must play back."""
    try:
        with open(os.path.join(target, CONTROL, "forward", "records.sqlite3-journal"), "rb") as f:
            return f.read(8) == JOURNAL_MAGIC
    except FileNotFoundError:
        return False


class RecoveryScenario(Scenario):
    """recover-operation over a forward install stopped part way: killed on
    entering its `when`th rename, or, for "hot-journal", at the fsync after
    which the store's rollback journal stands for the `when`th time; or over
    one whose plan was cancelled ("cancelled"). One call recovery makes on
    the control directory fails, with EIO at each call the stride picks and
    with another error that passes at a sample of them. Whatever recovery
    answers, it moves nothing aside that the run without the failure leaves
    in place; the same apply then finishes the install as an uninterrupted
    run does (the cancelled plan is refused as cancelled), and a forward
    remove gives the user's bytes back exactly."""

    named, beneath = "/" + CONTROL, True
    # The lock of the store, and the open of the journal a reader of the
    # store's leftovers makes: a failure there once went by unsaid.
    pinned = (("flock", "1", "EIO", "records.lock"), ("openat", "2", "EIO", "journal.json"))

    def __init__(self, stop, when=0, sample=0):
        """`sample` picks which calls the test command fails, so that the
        scenarios of a table fail different ones."""
        self.stop, self.when, self.sample = stop, when, sample
        self.name = f"recover-after-{stop}-{when}" if when else f"recover-{stop}"

    def prepare(self):
        if self.stop == "hot-journal":
            self.when = self.hot_journal_point(self.when)

    @staticmethod
    def hot_journal_point(nth):
        """The fsync, counted as the kill library counts it, on entering
        which the install leaves the store's rollback journal standing for
        the `nth` time."""
        root = tempfile.mkdtemp(prefix="tolo-hot-journal-")
        try:
            t = forward_target(os.path.join(root, "scan"))
            args = t.apply_args(t.plan("install", "--recovery-mode", "forward", *t.bundle), *t.bundle)
            image = t.take_image("clean")
            found = 0
            for when in range(1, 200):
                t.put_back(image)
                if not c.was_killed(c.killed_run(args, "fsync", when)):
                    break
                if hot_journal(t.target):
                    found += 1
                    if found == nth:
                        return when
            raise AssertionError(f"the install never left a hot journal {nth} times")
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def setup(self, root):
        from forward_crash_support import KILL_AT
        t = forward_target(root)
        install = t.plan("install", "--recovery-mode", "forward", *t.bundle)
        t.install_args = t.apply_args(install, *t.bundle, name="install.json")
        t.user = {name: t.target_files()[name] for name in ("notes.txt", "settings.json")}
        clean = t.take_image("clean")
        complete = run(*t.install_args)
        t.assertEqual((complete.code, complete.err), (0, ""))
        t.complete, t.expected = complete.out, t.outcome()
        t.clean, t.cancel_args = clean, t.apply_args(install, *t.bundle, "--cancel", name="cancel.json")
        self.reset(t)
        if self.stop == "hot-journal":
            self.check_readers(t)
        t.args = ["recover-operation", "--target", t.target, "--json"]
        t.directory, t.own = root, {"target", "remove.json"}
        return t

    def check_readers(self, t):
        """What reads the store without writing to it cannot undo the
        interrupted write, which is no damage: neither planning nor a
        maintenance install calls the store one that cannot be opened or
        proposes moving it."""
        for args in (["plan-operation", "--target", t.target, "--json", "--operation", "remove",
                      "--provider-release-digest", RELEASE, "--operation-id", "op-next", "--expires-at", EXPIRES,
                      "--recovery-mode", "forward"], ["install", "baseline", "--target", t.target]):
            said = run(*args)
            for claim in ("cannot be opened", "moves it aside", "moves the store aside"):
                t.assertNotIn(claim, said.out + said.err, args[0])

    def reset(self, t):
        """The stopped install made anew: a copy of it would not do, since
        its records hold the identities of the entries it staged."""
        from forward_crash_support import KILL_AT
        t.put_back(t.clean)
        if self.stop == "cancelled":
            t.assertEqual(json.loads(run(*t.cancel_args).out)["state"], "cancelled")
            return
        killed = c.killed_run(t.install_args, KILL_AT["fsync" if self.stop == "hot-journal" else self.stop], self.when)
        t.assertTrue(c.was_killed(killed), f"the install was not stopped at {self.stop} {self.when}")
        if self.stop == "hot-journal":
            t.assertTrue(hot_journal(t.target), "no hot journal")

    def moved_aside(self, t):
        archive = os.path.join(t.target, CONTROL, "backups", "incomplete")
        return sorted(os.listdir(archive)) if os.path.isdir(archive) else []

    def record_complete(self, t, proc):
        t.assertEqual((proc.returncode, proc.stderr), (0, b""), proc.stdout)
        t.answer = json.loads(proc.stdout)
        # What recovery rightly moves (leftovers of an operation that had
        # completed), never the store.
        t.allowed = self.moved_aside(t)
        t.assertNotIn("forward-0", t.allowed)
        self.check_finishes(t, t.assertEqual)

    def check_finishes(self, t, fail_unless_equal):
        """The same apply finishes the install (or refuses the cancelled
        plan), and a forward remove gives the user's bytes back."""
        again = run(*t.install_args)
        if self.stop == "cancelled":
            fail_unless_equal((again.code, json.loads(again.out)), (0, {
                "state": "refused", "rejected": True, "reason": "stale",
                "detail": "the exact forward configuration operation was cancelled"}))
        else:
            fail_unless_equal((again.code, again.out, again.err), (0, t.complete, ""))
            fail_unless_equal(t.outcome(), t.expected)
            remove = t.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
            removed = run(*t.apply_args(remove, name="remove.json"))
            fail_unless_equal((removed.code, json.loads(removed.out)["state"]), (0, "verified"))
        files = t.target_files()
        fail_unless_equal({name: files.get(name) for name in t.user}, t.user)

    def check_failed(self, t, proc, fail):
        answer = answered(proc)
        if not answer:
            fail(f"not an answer: {proc.returncode} {proc.stdout} {proc.stderr}")
            return
        moved = self.moved_aside(t)
        if not set(moved) <= set(t.allowed):
            fail(f"moved aside {moved}: {answer}")
            return
        # Verified only when recovery saw all it looks at, as without the failure.
        if answer["state"] == "verified" and answer != t.answer:
            fail(f"answered verified, otherwise than without the failed call: {answer}")

        def unless_equal(got, wanted):
            if got != wanted:
                raise AssertionError(f"after {answer}: {got} != {wanted}")
        try:
            self.check_finishes(t, unless_equal)
        except AssertionError as e:
            fail(str(e))

    def choose(self, t, measured):
        """With a stride (scripts/failure-sweep), EIO at every kth call of
        each kind and another passing error at every third of those; in the
        test command, which a sweep of these scenarios would keep too long,
        EIO at one call of each kind, the scenarios taking different ones,
        and another passing error at one call more."""
        chosen = []
        for kind, functions in CONTROL_KINDS.items():
            calls = [(f, n) for f in functions for n in range(1, t.counts.get(f, 0) + 1)]
            if not calls:
                continue
            picked = calls[::STRIDE] if STRIDE else [calls[(self.sample * 7 + len(chosen)) % len(calls)]]
            others = picked[1::3] if STRIDE else []
            if not STRIDE and kind == list(CONTROL_KINDS)[self.sample % 3]:
                others = [calls[(self.sample * 5 + 1) % len(calls)]]
            measured.append(f"{kind} {len(calls)}/{len(picked) + len(others)}")
            chosen += [(f, str(n), "EIO", self.named) for f, n in picked]
            chosen += [(f, str(n), PASSING[(self.sample + i) % len(PASSING)], self.named)
                       for i, (f, n) in enumerate(others)]
        return chosen + list(self.pinned)
