"""A command works beneath the target it resolved and locked, never beneath
what stands at the target's path later. Each row stops a command (through
tests/support/fail_at.c) on entering its lock on "target.lock", or its first
open beneath the control directory, a backup slot or the forward store after
the lock (found by logging the calls of a run, not by a fixed number), puts
the target aside and, at its name, a link to an outside copy or a copy
itself, and lets it go on. In every row the outside copy keeps its names,
bytes and modes and no call reaches into it; the answer is either the work
done on the directory held, or a refusal naming what stands at the path,
whose printed way out (the held directory moved back, then the same command)
then does the work."""

import concurrent.futures
import os
import signal
import shutil
import subprocess
import tempfile
import unittest

import apply_support as a
import crash_support as c
import failure_support as f
import forward_support
import support
from support import run

BUNDLE = {"prompts/x.md": b"# x\n", "AGENTS.md": b"# agents\n"}


def installed(t):
    r = run("install", "baseline", "--target", t)
    assert (r.code, r.err) == (0, ""), r.err


def plain(t):
    pass


def bundle_apply(t):
    directory = os.path.dirname(t)
    flags = a.make_bundle(directory, BUNDLE)
    answer = a.plan_operation(t, "install", *flags, operation_id="op-9")
    return a.apply_command(t, answer, os.path.join(directory, "plan.json"), *flags)


def forward_apply(t):
    directory = os.path.dirname(t)
    flags = a.make_bundle(directory, BUNDLE)
    plan = forward_support.forward_plan(t, "install", flags, operation_id="op-9")
    answer = {"plan": plan, "plan_digest": a.plan_digest(plan)}
    return a.apply_command(t, answer, os.path.join(directory, "plan.json"), *flags)


def exists(rel):
    return lambda t: os.path.exists(os.path.join(t, rel))


def absent(rel):
    return lambda t: not os.path.lexists(os.path.join(t, rel))


# name: (what the target holds first, the command's arguments, what stands
# once its work is done, the marker of the later stop, whether it locks).
COMMANDS = {
    "remove": (installed, lambda t: ["remove", "--target", t], absent("AGENTS.md"), "/backups/slot-", True),
    "restore": (installed, lambda t: ["restore", "--target", t], absent("AGENTS.md"), "/backups/slot-", True),
    "install": (plain, lambda t: ["install", "baseline", "--target", t], exists("AGENTS.md"), "/backups/slot-",
                True),
    "apply": (installed, bundle_apply, exists("prompts/x.md"), "/backups/slot-", True),
    "forward": (installed, forward_apply, exists("prompts/x.md"), "/forward", True),
    "recover": (installed, lambda t: ["recover-operation", "--target", t, "--json"], exists("AGENTS.md"),
                "/.tolo-setup-system/", True),
    "status": (installed, lambda t: ["status", "--target", t], exists("AGENTS.md"), "/.tolo-setup-system/", False),
}
OPENS = ("openat", "openat2", "open", "mkdirat", "mkdir")


def stop_point(calls, marker, locks):
    """The call to stop at, as fail_at counts it ("openat:7"), and the place
    of that call among the calls."""
    lock = next((i for i, (name, path) in enumerate(calls) if name == "flock" and path.endswith("/target.lock")),
                None)
    if marker is None:
        at = lock
    else:
        start = lock + 1 if locks else 0
        at = next(i for i in range(start, len(calls)) if calls[i][0] in OPENS and marker in calls[i][1])
    name = calls[at][0]
    return f"{name}:{sum(1 for called, _ in calls[:at + 1] if called == name)}"


def run_stopped(args, root, stop, act):
    """The program stopped on entering `stop` (calls counted beneath `root`),
    `act` run then; gives (code, stdout, stderr) and the calls made after the
    stop, each as [function, path]."""
    with tempfile.NamedTemporaryFile(prefix="tolo-swap-log-") as log:
        env = {**c._env(), **f.PRELOADED, "TOLO_FAIL_NAMED": root, "TOLO_FAIL_BENEATH": "1", "TOLO_FAIL_LOG": log.name,
               "TOLO_FAIL_AT": stop, "TOLO_FAIL_ERRNO": "STOP"}
        with subprocess.Popen([support.BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as proc:
            try:
                if f.wait_stopped_or_ended(proc):
                    act()
                    proc.send_signal(signal.SIGCONT)
                out, err = proc.communicate(timeout=300)
            finally:
                if proc.poll() is None:
                    proc.kill()
        calls = [line.split(" ", 1) for line in log.read().decode(errors="replace").splitlines()]
    name, n = stop.split(":")
    at = [i for i, (called, _) in enumerate(calls) if called == name][int(n) - 1]
    return (proc.returncode, out.decode(), err.decode()), calls[at + 1:]


def case(command, stop_kind, swap):
    """One row; gives the failures found, none when it holds."""
    prepare, make_args, done, marker, locks = COMMANDS[command]
    problems = []
    with tempfile.TemporaryDirectory(prefix="tolo-swap-") as tmp:
        root = os.path.realpath(tmp)
        t = os.path.join(root, "t")
        os.mkdir(t)
        prepare(t)
        a.write(t, "mine.txt", b"mine\n", 0o640)
        args = make_args(t)
        # The calls of an unswapped run, the target put back after it.
        shutil.copytree(t, t + ".before", symlinks=True)
        stop = stop_point(f.logged_calls(args, root), None if stop_kind == "lock" else marker, locks)
        shutil.rmtree(t)
        os.rename(t + ".before", t)

        aside, copy = t + ".aside", os.path.join(root, "elsewhere")
        outside = copy if swap == "link" else t
        before = {}

        def act():
            os.rename(t, aside)
            shutil.copytree(aside, outside, symlinks=True)
            before.update(a.snapshot(outside))
            if swap == "link":
                os.symlink(copy, t)

        (code, out, err), after = run_stopped(args, root, stop, act)
        if a.snapshot(outside) != before:
            problems.append("the outside copy changed")
        # The one look left at the path is the check that it still leads
        # to what is held.
        reached = [(name, path) for name, path in after
                   if (path == copy or path.startswith(copy + "/") or path.startswith(t + "/")
                       or (path == t and name != "fstatat"))]
        if reached:
            problems.append(f"calls reached outside: {reached[:5]}")
        answer = out + err
        if f"{t} is now " in answer:
            way = f"move {t} away and {aside} back to {t}"
            if way not in answer:
                problems.append(f"no way out in {answer!r}")
            (os.unlink if swap == "link" else shutil.rmtree)(t)
            os.rename(aside, t)
            again = run(*args)
            if again.code != 0 or again.err or "refused" in again.out:
                problems.append(f"the way out failed: {again.out}{again.err}")
        elif code != 0 or err or '"refused"' in out:
            problems.append(f"neither done nor a refusal naming the swap: {answer!r}")
        else:
            (os.unlink if swap == "link" else shutil.rmtree)(t)
            os.rename(aside, t)
        if not done(t):
            problems.append("the work is not done on the directory held")
    return problems


ROWS = [(command, stop, swap) for command, row in COMMANDS.items() for stop in (("lock", "later") if row[4] else
                                                                                 ("later",))
        for swap in ("link", "directory")]


class HeldTargetSwap(unittest.TestCase):
    def test_a_swapped_target_is_never_reached(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            found = dict(zip(ROWS, pool.map(lambda row: case(*row), ROWS)))
        for row, problems in found.items():
            with self.subTest(row=row):
                self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
