"""A backup-path change killed at each sync point, then a file it was
changing edited by the user (appended to, rewritten through a new file,
deleted), then recover-operation: the user's bytes must stand where the
answer says, in the target or kept in the backup archive, and the target
must otherwise be as the recovered phase leaves it; with no edit, recovery
keeps nothing. Recovery killed while it keeps an edit, then run again,
loses it neither (see crash_support for the kills)."""

import json
import os
import queue
import shutil
import tempfile
import threading
import unittest

import crash_support as c
import failure_support as f
from apply_support import CONTROL, snapshot
from support import run

QUARANTINE = os.path.join(CONTROL, "backups", "incomplete")
USER_LINE = b"my own line, written after the crash\n"


# A file the change was to create may not stand yet: the user makes it.
def append(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "ab") as f:
        f.write(USER_LINE)


def rewrite(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fresh = path + ".mine"
    with open(fresh, "wb") as f:
        f.write(b"rewritten by the user\n" + USER_LINE)
    os.replace(fresh, path)


def delete(path):
    if os.path.lexists(path):
        os.remove(path)


EDITS = {"append": append, "rewrite": rewrite, "delete": delete, "none": None}

CHANGES = {
    "bundle install": ("pristine", lambda w: c.protocol_change(w, "install", *c.bundle(w), apply_flags=c.bundle(w))),
    "catalog install": ("pristine", lambda w: ["install", "baseline", "--target", w.target]),
    "remove": ("installed", lambda w: c.protocol_change(w, "remove")),
    "restore": ("installed", lambda w: c.protocol_change(w, "restore", "--backup-ref", "slot-000000000001")),
    # A native slot is put back whole, every file of the native set.
    "native restore": ("installed-native",
                       lambda w: c.protocol_change(w, "restore", "--backup-ref", "slot-000000000001")),
}

# (change, the file the user edits): a file the change writes over or
# removes, and one the bundle install creates where nothing stood.
ROWS = [(change, "AGENTS.md") for change in CHANGES] + [("bundle install", "skills/demo/SKILL.md")]


def archive_files(target):
    """The files recovery kept in the backup archive's quarantine, by path:
    its top-level files (slots moved aside are directories)."""
    kept = {}
    quarantine = os.path.join(target, QUARANTINE)
    for name in os.listdir(quarantine) if os.path.isdir(quarantine) else []:
        path = os.path.join(quarantine, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                kept[path] = f.read()
    return kept


class EditCheck:
    """The kill loop of one row and edit in one worker; failures collected
    as texts."""

    def __init__(self, worker, change, edited, edit):
        self.w, self.change, self.edited, self.edit = worker, change, edited, edit
        self.failures = []

    def fail(self, where, text):
        self.failures.append(f"{self.change} / {self.edited} / {self.edit}, killed at {where}: {text}")

    def run(self):
        w = self.w
        base, command = CHANGES[self.change]
        w.start_from(base)
        args = command(w)
        image = w.images[base]
        w.reset(image)
        before = snapshot(w.target, skip_backups=True)
        points, complete = c.traced(args)
        after = snapshot(w.target, skip_backups=True)
        if after == before or not points:
            self.fail("no point", f"the change changed nothing: {complete.stdout}")
        path = os.path.join(w.target, self.edited)
        kept_somewhere = False
        for call, number, line in c.distinct_points(points):
            where = f"{call} #{number}"
            w.reset(image)
            if not c.was_killed(c.killed_run(args, call, number)):
                continue
            journal = os.path.join(w.target, CONTROL, "journal.json")
            phase = "none"
            if os.path.exists(journal):
                with open(journal, "rb") as f:
                    phase = json.load(f)["phase"]
            archived = archive_files(w.target)
            user = None
            if self.edit != "none":
                EDITS[self.edit](path)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        user = f.read()
            edited_view = snapshot(w.target, skip_backups=True)
            recovered = run(*c.RECOVER, w.target, env=c.LIGHT)
            try:
                answer = json.loads(recovered.out)
            except ValueError:
                answer = {}
            if answer.get("state") != "verified":
                self.fail(where, f"recovery did not succeed: {recovered.out}{recovered.err}")
                continue
            now = snapshot(w.target, skip_backups=True)
            new_in_archive = {p: b for p, b in archive_files(w.target).items() if p not in archived}
            detail = answer.get("detail", "")
            if phase == "prepared":
                # Put back as the change found it, whatever the user did.
                if now != before:
                    self.fail(where, "the target is not as the change found it: " +
                              str(sorted(k for k in set(now) | set(before) if now.get(k) != before.get(k))))
                if user is not None and before.get(self.edited, (None, None, None))[2:] != (user,):
                    kept_somewhere = True
                    named = [p for p, b in new_in_archive.items() if b == user and p in detail]
                    if len(named) != 1 or path not in detail:
                        self.fail(where, f"the user's bytes are not where the answer says: {detail!r}, "
                                         f"{sorted(new_in_archive)}")
                elif new_in_archive or "detail" in answer:
                    self.fail(where, f"recovery kept what nobody but the change wrote: {detail!r}, "
                                     f"{sorted(new_in_archive)}")
            else:
                # Nothing to undo: the user's edit stands in the target, and
                # recovery only clears the journal and what was staged for it.
                edited_view = {k: v for k, v in edited_view.items() if not (
                    os.path.dirname(k) == CONTROL and (k.endswith(".staging") or
                                                       os.path.basename(k) in ("journal.json", "journal.placed")))}
                if now != edited_view:
                    self.fail(where, f"recovery of a {phase} phase changed the target")
                if new_in_archive:
                    self.fail(where, f"recovery of a {phase} phase kept {sorted(new_in_archive)}")
        if self.edit in ("append", "rewrite") and not kept_somewhere:
            self.fail("every point", "no kill left the user's edit for recovery to keep")


class UserEditRecoveryTest(unittest.TestCase):
    results = None

    @classmethod
    def setUpClass(cls):
        reason = c.ptrace_refusal()
        if reason:
            raise unittest.SkipTest(reason)
        tasks = queue.Queue()
        for change, edited in ROWS:
            for edit in EDITS:
                tasks.put((change, edited, edit))
        cls.results = {}
        root = tempfile.mkdtemp(prefix="tolo-edit-crash-")

        def work(number):
            worker = c.Worker(os.path.realpath(os.path.join(root, f"worker-{number}")), c.BASES)
            os.makedirs(worker.root)
            while True:
                try:
                    task = tasks.get_nowait()
                except queue.Empty:
                    return
                check = EditCheck(worker, *task)
                try:
                    check.run()
                except Exception as e:  # a failing helper fails this row, not the thread
                    check.failures.append(f"{task}: {type(e).__name__}: {e}")
                cls.results[task] = check.failures

        jobs = int(os.environ.get("TOLO_CRASH_JOBS", "0")) or len(os.sched_getaffinity(0))
        threads = [threading.Thread(target=work, args=(n,)) for n in range(max(1, min(jobs, tasks.qsize())))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        shutil.rmtree(root, ignore_errors=True)

    def test_each_change_kill_and_user_edit(self):
        for change, edited in ROWS:
            for edit in EDITS:
                with self.subTest(change=change, edited=edited, edit=edit):
                    failures = self.results[(change, edited, edit)]
                    self.assertEqual(failures[:6], [], f"{len(failures)} failures")


class RecoveryKeepingTest(unittest.TestCase):
    def interrupted_then_edited(self):
        """The install killed as its journal commits, so that recovery has
        the most to put back, then the user's append to AGENTS.md: the
        worker, the target as the install found it, the user's bytes and
        the saved image of that state."""
        root = os.path.realpath(tempfile.mkdtemp(prefix="tolo-edit-crash-"))
        self.addCleanup(shutil.rmtree, root)
        w = c.Worker(root, c.BASES)
        w.start_from("pristine")
        args = CHANGES["bundle install"][1](w)
        w.reset(w.images["pristine"])
        before = snapshot(w.target, skip_backups=True)
        points, _ = c.traced(args)
        commit = max(i for i, p in enumerate(points) if p[0].startswith("rename") and '"journal.json")' in p[2])
        call, number, _ = points[commit]
        w.reset(w.images["pristine"])
        self.assertTrue(c.was_killed(c.killed_run(args, call, number)))
        append(os.path.join(w.target, "AGENTS.md"))
        with open(os.path.join(w.target, "AGENTS.md"), "rb") as f:
            user = f.read()
        return w, before, user, w.save("edited")

    def test_recovery_killed_at_each_sync_point_keeps_the_edit(self):
        # Recovery killed at each of its sync points, then run again: the
        # target ends as the install found it and the user's bytes stand in
        # the archive.
        c.prepare_kill_loop(self)
        w, before, user, edited = self.interrupted_then_edited()
        recovery_points, complete = c.traced([*c.RECOVER, w.target])
        self.assertIn("AGENTS.md", json.loads(complete.stdout)["detail"])
        for call, number, _ in c.distinct_points(recovery_points):
            with self.subTest(call=call, number=number):
                w.reset(edited)
                c.killed_run([*c.RECOVER, w.target], call, number)
                again = run(*c.RECOVER, w.target, env=c.LIGHT)
                self.assertEqual(json.loads(again.out)["state"], "verified", again.out)
                self.assertEqual(snapshot(w.target, skip_backups=True), before)
                self.assertIn(user, archive_files(w.target).values())

    def test_notes_that_cannot_be_read_move_nothing(self):
        # A failed read of the notes of what the change placed proves
        # nothing: recovery refuses naming it and moves nothing, and run
        # again it keeps the edit and puts the target back.
        w, before, user, _ = self.interrupted_then_edited()
        notes = os.path.join(w.target, CONTROL, "journal.placed")

        # The journal's staging file the kill left, which every read passes
        # over, is cleared before anything is looked at.
        def view():
            return {k: v for k, v in snapshot(w.target).items()
                    if not (os.path.dirname(k) == CONTROL and k.endswith(".staging"))}
        left = view()
        proc, _, _ = f.preloaded_run([*c.RECOVER, w.target], "openat:1", "EIO", "journal.placed")
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        answer = json.loads(proc.stdout)
        self.assertEqual(answer["state"], "refused", answer)
        self.assertIn(f"cannot read {notes}: Input/output error", answer["detail"])
        self.assertTrue(answer["detail"].endswith(f"recover-operation --target {w.target} --json can be run again"),
                        answer["detail"])
        self.assertEqual(view(), left)
        again = run(*c.RECOVER, w.target, env=c.LIGHT)
        self.assertEqual(json.loads(again.out)["state"], "verified", again.out)
        self.assertEqual(snapshot(w.target, skip_backups=True), before)
        self.assertIn(user, archive_files(w.target).values())


if __name__ == "__main__":
    unittest.main()
