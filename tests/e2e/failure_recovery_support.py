"""The recovery scenario of the failed-call tables (failure_support):
recover-operation over a forward install stopped part way, with one call it
makes on the control directory failing; and hot_journal, which tells a
stop that leaves the forward store's rollback journal standing."""

import json
import os
import shutil
import tempfile

import crash_support as c
from apply_support import CONTROL, EXPIRES, RELEASE
from failure_support import STRIDE, Scenario, answered, forward_target
from support import run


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
