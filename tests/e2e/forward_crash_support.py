"""Forward applies killed at every fsync and at every rename. After each kill
the user's files are untouched and every entry the operation writes holds
its old bytes or its new ones, whole; the same apply-operation request then
finishes and answers exactly as an uninterrupted run, leaving the same
files, modes, store rows, ledger and provider state.

The target: a user file, a settings.json of the user's that a contribution
takes one key of, and a bundle with the instruction file and one whole
file."""

import contextlib
import copy
import json
import os
import queue
import shutil
import subprocess
import threading

from apply_support import CONTROL, EXPIRES, REGION, RELEASE, snapshot, write
from crash_support import killed_run, prepare_kill_loop, traced
from forward_support import ForwardTest, contribution_bundle, leftovers_moved
from support import Run, run

KILL_AT = {"fsync": "fsync", "rename": "rename,renameat,renameat2"}

RESUMED = "; applying the same plan again finishes the operation"
CANCEL = ", or its apply-operation with --cancel added cancels it, as it has made no change yet"
BACKUP_PATH = ", and a change on the backup path now could leave it unable to finish, so no effect was made"

# A bound on the loop, far above the fsyncs of one apply, so that a run that
# never completes fails the test instead of hanging it.
MAX_KILLS = 400

SETTINGS = b'{\n  "theme": "dark"\n}\n'
FILES = {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "prompts/review.md": b"review\n",
         "settings.json": b'{"model": {"name": "m"}}\n'}
USER = {"notes.txt": ("file", 0o644, b"mine\n")}


class ForwardApplyCrashTest(ForwardTest):
    def setUp(self):
        prepare_kill_loop(self)
        super().setUp()
        write(self.target, "notes.txt", "mine\n", mode=0o644)
        write(self.target, "settings.json", SETTINGS)
        self.bundle = contribution_bundle(self.tmp, FILES, {"settings.json": ("json/1", "model", SETTINGS)})

    def take_image(self, name):
        image = os.path.join(self.tmp, name)
        shutil.copytree(self.target, image, symlinks=True)
        return image

    def put_back(self, image):
        """The target's contents as the image holds them; the target root
        itself stays, since the forward store is bound to its identity."""
        for entry in os.listdir(self.target):
            path = os.path.join(self.target, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        for entry in os.listdir(image):
            source, destination = os.path.join(image, entry), os.path.join(self.target, entry)
            if os.path.isdir(source) and not os.path.islink(source):
                shutil.copytree(source, destination, symlinks=True)
            else:
                shutil.copy2(source, destination, follow_symlinks=False)

    def outcome(self):
        """What an apply leaves: the rows (the stage names a directory that
        is gone by then, so only its presence counts), the control
        directory's own files and the target's files with their modes."""
        operations = [row[:4] + [row[4] is not None] + row[5:] for row in self.operations()]
        control = {k: v for k, v in snapshot(self.target, skip_backups=True).items()
                   if k.startswith(CONTROL) and not k.startswith(os.path.join(CONTROL, "forward"))}
        return operations, self.changes(), control, self.target_files()

    def assert_whole(self, before, after):
        """Each entry holds what it held before or what it holds after."""
        now = self.target_files()
        for path in set(before) | set(after) | set(now):
            self.assertIn(now.get(path), (before.get(path), after.get(path)), path)
        for path, entry in USER.items():
            self.assertEqual(now[path], entry)

    def journal_operation(self):
        with open(self.control("journal.json"), "rb") as f:
            return json.load(f)["operation_id"]

    def assert_resumption_named(self):
        """What meets the interrupted operation's leftovers, recovery and
        planning, says what finishes it, which the loop then shows: a journal
        or a transaction directory is finished by the same plan while the
        store holds its operation unfinished, and moved aside by recovery
        once that operation completed; an
        operation admitted but not staged is named, with its cancellation
        while nothing of a stage stands, and the backup path refuses to
        change the target under it."""
        journal = os.path.lexists(self.control("journal.json"))
        transaction = os.path.lexists(self.control("transaction"))
        operation = self.journal_operation() if journal else None
        if journal:
            with open(self.control("journal.json"), "rb") as f:
                kind = json.load(f)["operation"]
        recovered = json.loads(run("recover-operation", "--target", self.target, "--json").out)
        # Read once recovery has opened the store, which rolls back what the
        # kill left half written.
        active = self.rows("SELECT id, phase, stage IS NULL FROM operations WHERE active=1") if os.path.exists(
            self.control("forward", "records.sqlite3")) else []
        if (journal or transaction) and not active:
            # Killed once the operation completed, before its leftovers were
            # retired: recovery moves them aside.
            detail, moved = leftovers_moved(self.control(), operation, transaction)
            self.assertEqual(recovered, {"state": "verified", "recovered": True, "detail": detail,
                                         "unreadable_records": moved})
            journal = transaction = False
            recovered = None
        note = None
        if active:
            [[operation, phase, unstaged]] = active
            # A transaction directory made before the stage was recorded
            # stops a cancellation; the same apply takes it over.
            cancel = phase == "prepared" or (phase == "applying" and unstaged and not journal and not transaction)
            note = ("forward operation %s has not finished{}: applying its plan again finishes it%s" %
                    (operation, CANCEL if cancel else ""))
        if journal and recovered:
            # Recovery names the journal it leaves, and what finishes the
            # operation it belongs to or takes it back.
            self.assertEqual(recovered, {
                "state": "refused", "rejected": True, "reason": "recovery_required",
                "detail": "the journal names no backup, so the pre-operation target cannot be restored; %s is the "
                          "journal of forward operation %s (%s), which recover-operation leaves as it stands%s"
                          % (self.control("journal.json"), self.journal_operation(), kind,
                             "; " + note.format("") if note else RESUMED)})
        if recovered and not journal:
            nothing = "no journal is published; there is nothing to resolve"
            self.assertEqual(recovered["detail"], nothing + ("; " + note.format("") if note else ""))

        planned = json.loads(run("plan-operation", "--target", self.target, "--json", "--operation", "remove",
                                 "--provider-release-digest", RELEASE, "--operation-id", "op-next",
                                 "--expires-at", EXPIRES).out)
        # Past the guard's own words, the unfinished operation its leftovers
        # belong to is named first, with what finishes it.
        resumed = "; " + note.format(", and recover-operation leaves it as it stands") if note else RESUMED
        if journal:
            self.assertEqual(planned["detail"], "operation %s is journaled as prepared; run recovery before "
                             "planning%s" % (self.journal_operation(), resumed))
        elif transaction:
            self.assertEqual(planned["detail"], "a transaction directory remains at %s; run recovery before "
                             "planning%s" % (self.control("transaction"), resumed))
        elif note:
            self.assertEqual(planned, {"state": "refused", "rejected": True, "reason": "recovery_required",
                                       "detail": note.format(BACKUP_PATH)})
        else:
            self.assertNotEqual(planned.get("reason"), "recovery_required", planned)

    def killed_where(self, args, image, call, stopped):
        """The target put back from `image` and the apply `args` killed at the
        first `call` after which `stopped(active)` holds, `active` being the
        store's active rows as [id, phase, staged] (None while the store
        cannot be read without finishing what the kill left half written)."""
        database = self.control("forward", "records.sqlite3")
        for when in range(1, MAX_KILLS):
            self.put_back(image)
            killed = killed_run(args, KILL_AT[call], when)
            self.assertNotEqual(killed.returncode, 0, f"the apply completed before it stopped where asked ({call})")
            read = subprocess.run(["sqlite3", "-readonly", "-separator", " ", database,
                                   "SELECT id, phase, stage IS NOT NULL FROM operations WHERE active=1"],
                                  capture_output=True, text=True, timeout=60) if os.path.exists(database) else None
            active = [line.split() for line in read.stdout.splitlines()] if read and read.returncode == 0 else None
            if stopped(active):
                return
        self.fail(f"the apply never stopped where asked ({call})")

    def crash_loop(self, args, image):
        self.put_back(image)
        before = self.target_files()
        # Counted under strace, which also checks that the kill library sees every call.
        complete = Run(traced(args)[1])
        self.assertEqual((complete.code, complete.err), (0, ""))
        self.assertIn('"state":"verified"', complete.out)
        expected = self.outcome()
        after = expected[3]
        for call in ("fsync", "rename"):
            for when in range(1, MAX_KILLS):
                with self.subTest(call=call, when=when):
                    self.put_back(image)
                    killed = killed_run(args, KILL_AT[call], when)
                    if killed.returncode == 0:
                        self.assertEqual(killed.stdout.decode(), complete.out)
                        self.assertEqual(self.outcome(), expected)
                        self.assertGreater(when, 1, f"no {call} was met")
                        break
                    self.assert_whole(before, after)
                    self.assert_resumption_named()
                    again = run(*args)
                    self.assertEqual((again.code, again.out, again.err), (0, complete.out, ""))
                    self.assertEqual(self.outcome(), expected)
            else:
                self.fail(f"the apply never completed under {call} kills")
        return complete


@contextlib.contextmanager
def kill_point(failures, when):
    """What fails at the kill point `when` noted in `failures` (a subTest
    cannot be used from a worker thread); the kill loop goes on."""
    try:
        yield
    except Exception as e:  # a failure of this kill point, not of the loop
        failures.append(f"when={when}: {type(e).__name__}: {e}")


def side_by_side(test, rows, body):
    """body(lane, row, failures) for every row (its name first), the rows
    spread over worker threads (TOLO_CRASH_JOBS, else the processors this
    test may use), each in a lane of its own: a copy of `test` whose target,
    under a scratch directory of its own, starts as test.target stands now,
    since a plan binds its target's path. Each row's failures are then
    asserted under a subTest of its name."""
    failures = {row[0]: [] for row in rows}
    pending = queue.Queue()
    for number, row in enumerate(rows):
        pending.put((number, row))

    def work():
        while True:
            try:
                number, row = pending.get_nowait()
            except queue.Empty:
                return
            lane = copy.copy(test)
            lane.tmp = os.path.join(test.tmp, f"lane-{number}")
            lane.target = os.path.join(lane.tmp, "target")
            try:
                os.mkdir(lane.tmp)
                shutil.copytree(test.target, lane.target, symlinks=True)
                body(lane, row, failures[row[0]])
            except Exception as e:  # a failing helper fails this row, not the thread
                failures[row[0]].append(f"{type(e).__name__}: {e}")

    jobs = int(os.environ.get("TOLO_CRASH_JOBS", "0")) or len(os.sched_getaffinity(0))
    threads = [threading.Thread(target=work) for _ in range(max(1, min(jobs, len(rows))))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for row in rows:
        with test.subTest(row[0]):
            test.assertEqual(failures[row[0]][:6], [], f"{len(failures[row[0]])} failures")
