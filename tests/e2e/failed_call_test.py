"""A refusal that comes from a failed system call names the path the call was
given and the system's error, never something else: no other process holds
a lock whose flock failed, no journal is said to exist when its open failed,
no record is said to have changed. Where something stands in the program's
own way, the refusal names it and what gets past it. Each row fails one
call (tests/support/fail_at.c), compares the whole answer and what it left,
then runs the same command again, which goes through."""

import json
import os
import re
import shutil
import unittest

import failure_support as f
from apply_support import CONTROL, EXPIRES, RELEASE, snapshot
from software_support import STORE, SoftwareTest
from support import TempDirTest, run

IO = "Input/output error"
RECORDS = "transaction metadata or directory identity is inconsistent"
SOFTWARE_RECORD = "software record, content or directory identity is inconsistent; recorded objects were preserved"


class TargetRefusals(TempDirTest):
    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "target")

    def start(self, installed):
        shutil.rmtree(self.target, ignore_errors=True)
        os.makedirs(self.target)
        if installed:
            self.assertEqual(run("install", "baseline", "--target", self.target).err, "")

    def view(self):
        """The target but what taking its lock makes: the control directory
        the lock stands in, the lock's holder line and the backup pool."""
        entries = snapshot(self.target, skip_backups=True)
        return {k: v for k, v in entries.items() if k not in (CONTROL, os.path.join(CONTROL, "target.lock"))}

    def test_a_change_names_the_call_that_failed(self):
        control = os.path.join(self.target, CONTROL)
        lock, journal, pool = (os.path.join(control, name) for name in ("target.lock", "journal.json", "backups"))
        record = os.path.join(control, "written-fields.json")
        digests = os.path.join(control, "written-digests.json")
        changed = ("recovery_required: forward configuration request, content or physical target changed; recovery "
                   "requires the original request")
        rows = [  # (label, installed first, call failed, error, text of its path, the refusal)
            ("the flock of target.lock", True, "flock:1", "EIO", "target.lock",
             f"provider_unavailable: cannot lock {lock}: {IO}; once it can be locked, the command can be run again"),
            ("the open of target.lock", True, "openat:1", "EIO", "target.lock",
             f"provider_unavailable: cannot open lock file {lock}: {IO}; once it can be opened, the command can be run "
             f"again"),
            ("the open of target.lock, denied", True, "openat:1", "EACCES", "target.lock",
             f"provider_unavailable: cannot open lock file {lock}: Permission denied; once it can be opened, the command "
             f"can be run again"),
            ("the open of journal.json, none published", True, "openat:1", "EIO", "journal.json",
             f"recovery_required: cannot open {journal}: {IO}; once it can be opened, the command can be run again"),
            ("the listing of the pool", True, "openat:1", "EIO", "backups$",
             f"provider_unavailable: cannot list {pool}: {IO}; once it can be listed, the command can be run again"),
            ("the look at a completed slot", True, "openat:1", "EIO", "slot-000000000001$",
             f"provider_unavailable: cannot read {pool}/slot-000000000001: {IO}; once it can be read, the command can be "
             f"run again"),
            ("the read of the written-fields record", True, "openat:2", "EIO", "written-fields.json",
             f"{changed}; cannot read {record}: {IO}; no effect was made, and the command can be run again"),
            ("the open of an absent written-fields record", False, "openat:1", "EIO", "written-fields.json",
             f"{changed}; cannot read {record}: {IO}; no effect was made, and the command can be run again"),
            # The digests of what the provider wrote, which the change keeps
            # in its backup.
            ("the read of the digest record", True, "openat:1", "EIO", "written-digests.json",
             f"provider_unavailable: cannot read {digests}: {IO}; once it can be read, the command can be run again"),
            # A failed look proves no leftover absent, and no journal absent
            # to publish over.
            ("the look for the transaction directory", True, "fstatat:1", "EIO", "transaction",
             f"recovery_required: cannot look for {control}/transaction: {IO}; once it can be looked for, the "
             f"command can be run again"),
            ("the look for a journal before publishing one", True, "fstatat:1", "EIO", "journal.json",
             f"recovery_required: cannot look for {journal}: {IO}; once it can be looked for, the command can be "
             f"run again"),
        ]
        for label, installed, call, error, named, refusal in rows:
            with self.subTest(label):
                self.start(installed)
                before = self.view()
                args = ["install", "minimal", "--target", self.target]
                proc, _, _ = f.preloaded_run(args, call, error, named)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr.decode()),
                                 (1, b"", f"tolo-setup-system: {refusal}\n"))
                self.assertEqual(self.view(), before)
                again = run(*args)
                self.assertEqual((again.code, again.err), (0, ""))
                self.assertTrue(again.out.startswith(f"Applied setup minimal to {self.target}.\n"), again.out)

    def test_a_hold_whose_look_at_the_marker_fails_holds_nothing(self):
        """A look at a slot's marker that failed proves the slot neither held
        nor unheld: the hold refuses, writes no marker, and goes through
        once the look does."""
        self.start(True)
        pool = os.path.join(self.target, CONTROL, "backups")
        slot = sorted(n for n in os.listdir(pool) if n.startswith("slot-"))[0]
        marker = os.path.join(pool, slot, "HELD")
        args = ["hold", "--backup", slot, "--target", self.target]
        proc, _, _ = f.preloaded_run(args, "openat:1", "EIO", "HELD")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr.decode()),
                         (1, b"", f"tolo-setup-system: recovery_required: cannot look for {marker}: {IO}; once it can "
                                  f"be looked for, the command can be run again\n"))
        self.assertFalse(os.path.lexists(marker))
        again = run(*args)
        self.assertEqual((again.code, again.err), (0, ""))
        self.assertTrue(os.path.isfile(marker))

    def test_a_report_whose_journal_read_fails_refuses(self):
        """A journal whose open failed proves none absent: the commands that
        list the pool refuse naming it, change nothing, and give their
        uninterrupted answer once it reads."""
        self.start(True)
        pool = os.path.join(self.target, CONTROL, "backups")
        slot = sorted(n for n in os.listdir(pool) if n.startswith("slot-"))[0]
        journal = os.path.join(self.target, CONTROL, "journal.json")
        # In this order: the hold run again holds the slot the release
        # then releases.
        rows = [  # (command, first line of its uninterrupted answer)
            (["hold", "--backup", slot],
             f"{slot} is held (no reason recorded). Retention will not reclaim it until it is released."),
            (["release", "--backup", slot], f"{slot} is released and will be reclaimed like any other slot."),
            (["backups"], f"Backups of {self.target}, newest first:"),
            (["status"], f"Target   {self.target}"),
        ]
        for command, answer in rows:
            with self.subTest(command[0]):
                args = [*command, "--target", self.target]
                before = snapshot(self.target)
                proc, _, _ = f.preloaded_run(args, "openat:1", "EIO", "journal.json")
                # status has said what it read before the journal.
                self.assertEqual((proc.returncode, proc.stderr.decode()),
                                 (1, f"tolo-setup-system: recovery_required: cannot read {journal}: {IO}; once it "
                                     f"can be read, the command can be run again\n"))
                self.assertEqual(snapshot(self.target), before)
                again = run(*args)
                self.assertEqual((again.code, again.err, again.out.splitlines()[0]), (0, "", answer))

    def test_recovery_names_the_call_that_failed(self):
        """Recovery that meets a failed call while it only looks says which,
        moves nothing, and is not answered as having nothing to resolve."""
        control = os.path.join(self.target, CONTROL)
        again = f"recover-operation --target {self.target} --json can be run again"
        rows = [  # (label, call failed, text of its path, the detail)
            ("the look for a link at journal.json", "fstatat:1", "journal.json",
             f"cannot read {control}/journal.json: {IO}; {again}"),
            ("the open of the control directory held for recovery", "openat:2", f"{CONTROL}$",
             f"cannot open {control}: {IO}; nothing was moved aside, and {again}"),
            ("the read of a slot's record", "read:1", "slot.json",
             f"cannot read {control}/backups/slot-000000000001/slot.json: {IO}; {again}"),
            ("the look for a record lost beside a provider state", "openat:3", "written-fields.json",
             f"cannot read {control}/written-fields.json: {IO}; nothing was moved aside, and {again}"),
            ("the look at the control directory before its lock", "fstatat:1", f"{CONTROL}$",
             f"cannot read {control}: {IO}; nothing was moved aside, and {again}"),
            ("the look for a staging leftover of the journal", "fstatat:1", ".journal.json.staging",
             f"cannot read {control}/.journal.json.staging: {IO}; nothing was moved aside, and {again}"),
            ("the look at a slot the pool lists", "fstatat:1", "slot-000000000001$",
             f"cannot read {control}/backups/slot-000000000001: {IO}; {again}"),
            ("the look for a record lost beside the forward store's record", "openat:2", "written-fields.json",
             f"cannot read {control}/written-fields.json: {IO}; nothing was moved aside, and {again}"),
        ]
        args = ["recover-operation", "--target", self.target, "--json"]
        for label, call, named, detail in rows:
            with self.subTest(label):
                self.start(True)
                before = snapshot(self.target, skip_backups=True)
                proc, _, _ = f.preloaded_run(args, call, "EIO", named)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(json.loads(proc.stdout), {"state": "refused", "rejected": True,
                                                           "reason": "provider_unavailable", "detail": detail})
                self.assertEqual(snapshot(self.target, skip_backups=True), before)
                again_run = run(*args)
                self.assertEqual(json.loads(again_run.out), {
                    "state": "verified", "recovered": False,
                    "detail": "no journal is published; there is nothing to resolve"})

    def test_no_failed_call_is_answered_verified(self):
        """Each call recovery makes on the target's files fails in turn, with
        EIO: none is answered as having nothing to resolve, and none changes
        the target. The unlock as the lock is let go is not among them: the
        answer is settled by then, and closing the descriptor lets the lock
        go anyway."""
        self.start(True)
        before = snapshot(self.target, skip_backups=True)
        args = ["recover-operation", "--target", self.target, "--json"]
        _, counts, _ = f.preloaded_run(args, named=self.target, beneath=True)
        calls = [(function, n) for function, (_, _, matched) in sorted(counts.items())
                 for n in range(1, (1 if function == "flock" else matched) + 1)]
        self.assertGreater(len(calls), 50)
        for function, n in calls:
            proc, seen, at = f.preloaded_run(args, f"{function}:{n}", "EIO", self.target, beneath=True)
            answer = f.answered(proc)
            self.assertEqual(seen[function][1], 1, at)
            self.assertIsNotNone(answer, (at, proc.stdout, proc.stderr))
            self.assertEqual((answer["state"], answer.get("rejected")), ("refused", True), (at, answer))
            self.assertIn(IO, answer["detail"], at)
            self.assertEqual(snapshot(self.target, skip_backups=True), before, at)

    def test_what_stands_at_the_quarantine_is_named(self):
        pool = os.path.join(self.target, CONTROL, "backups")
        quarantine = os.path.join(pool, "incomplete")
        cannot = "cannot create incomplete capture archive"
        rows = [  # (label, what is put at the quarantine's name, call failed, the refusal)
            ("a FIFO", os.mkfifo, None,
             f"{cannot}; {quarantine} is a FIFO, not a directory: move it away, and the command can be run again"),
            ("a file", lambda path: open(path, "w").close(), None,
             f"{cannot}; {quarantine} is a regular file, not a directory: move it away, and the command can be run "
             "again"),
            ("nothing, its mkdir failing", lambda path: None, "mkdirat:1",
             f"{cannot}; {quarantine}: {IO}; recover-operation --target {self.target} --json can be run again"),
        ]
        args = ["recover-operation", "--target", self.target, "--json"]
        for label, put, call, detail in rows:
            with self.subTest(label):
                self.start(True)
                os.mkdir(os.path.join(pool, "slot-000000000002"))  # a capture that stopped
                put(quarantine)
                before = snapshot(self.target)
                proc, _, _ = f.preloaded_run(args, call, "EIO", "incomplete" if call else None)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(json.loads(proc.stdout), {"state": "refused", "rejected": True,
                                                           "reason": "provider_unavailable", "detail": detail})
                self.assertEqual(snapshot(self.target), before)
                if os.path.lexists(quarantine):
                    os.rename(quarantine, os.path.join(self.tmp, f"moved-away-{label}"))
                again = run(*args)
                self.assertEqual((again.code, again.err), (0, ""))
                self.assertEqual(json.loads(again.out), {
                    "state": "verified", "recovered": True,
                    "detail": "incomplete captures were retained in the backup archive; the target was not changed"})
                self.assertEqual(os.listdir(quarantine), ["slot-000000000002-0"])


class ForwardStoreLooks(TempDirTest):
    """On a target a forward install made, the looks at the forward store's
    records.lock that its file-access layer makes before each file operation
    and as each read of the store ends. SQLite passes over a failed unlock,
    so a look failed as a read ends was once answered as though it had
    passed: recovery had nothing to resolve, a plan was planned, an apply
    verified."""

    LOCK = "forward/records.lock$"
    DATABASE = "forward/records.sqlite3$"

    def setUp(self):
        super().setUp()
        self.t = f.forward_target(self.tmp)
        install = self.t.plan("install", "--recovery-mode", "forward", *self.t.bundle)
        self.install = (self.t.take_image("fresh"), self.t.apply_args(install, *self.t.bundle, name="install.json"))
        self.assertEqual(self.t.apply(install, *self.t.bundle)["state"], "verified")
        remove = self.t.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
        self.commands = {
            "recover": ["recover-operation", "--target", self.t.target, "--json"],
            "plan": ["plan-operation", "--target", self.t.target, "--json", "--operation", "remove",
                     "--recovery-mode", "forward", "--provider-release-digest", RELEASE, "--operation-id", "op-3",
                     "--expires-at", EXPIRES],
            "apply": self.t.apply_args(remove, name="remove.json"),
            "cancel": self.t.apply_args(remove, "--cancel", name="cancel.json")}
        self.image = self.t.take_image("image")
        self.before = snapshot(self.t.target, skip_backups=True)
        self.store = os.path.join(self.t.target, CONTROL, "forward")

    def looks(self, command):
        """How many looks at records.lock the command makes."""
        _, counts, _ = f.preloaded_run(self.commands[command], named=self.LOCK, beneath=True)
        return counts["fstatat"][2]

    def failed_look(self, command, n):
        self.t.put_back(self.image)
        proc, seen, at = f.preloaded_run(self.commands[command], f"fstatat:{n}", "EIO", self.LOCK, beneath=True)
        self.assertEqual(seen["fstatat"][1], 1, at)
        answer = f.answered(proc)
        self.assertIsNotNone(answer, (at, proc.stdout, proc.stderr))
        return answer, at

    def test_the_last_read_of_the_store_ends_with_a_failed_look(self):
        """The last look, made as the command's last read of the store ends,
        fails: the answer names it, the command moved nothing, and it runs
        again as it runs uninterrupted."""
        changed = ("forward configuration request, content or physical target changed; recovery requires the "
                   "original request")
        named = f"{changed}; {os.path.join(self.t.target, CONTROL, 'forward')}: {IO}"
        rows = [  # (command, the detail after the failed call)
            ("recover", f"nothing was moved aside, and recover-operation --target {self.t.target} --json can be run "
                        "again"),
            ("plan", "no effect was made, and the command can be run again"),
            ("apply", "applying the same plan again finishes the operation"),
        ]
        for command, way_out in rows:
            with self.subTest(command):
                self.t.put_back(self.image)
                complete = run(*self.commands[command])
                self.t.put_back(self.image)
                answer, at = self.failed_look(command, self.looks(command))
                self.assertEqual(answer, {"state": "refused", "rejected": True, "reason": "recovery_required",
                                          "detail": f"{named}; {way_out}"}, at)
                if command != "apply":
                    self.assertEqual(snapshot(self.t.target, skip_backups=True), self.before, at)
                again = run(*self.commands[command])
                self.assertEqual((again.code, again.err), (0, ""))
                if command == "plan":  # a plan names when it was made
                    self.assertEqual(json.loads(again.out)["state"], "planned", again.out)
                else:
                    self.assertEqual(again.out, complete.out)

    def uninterrupted(self, image, args):
        """What the command answers run on `image` with nothing failed, and
        what it leaves."""
        self.t.put_back(image)
        complete = run(*args)
        self.assertEqual((complete.code, complete.err), (0, ""))
        return complete.out, self.t.outcome()

    def store_looks(self, image, args):
        """How many looks at records.sqlite3 the command makes on `image`."""
        self.t.put_back(image)
        _, counts, _ = f.preloaded_run(args, named=self.DATABASE, beneath=True)
        return counts["fstatat"][2]

    def refused_store_look(self, image, args, i, uninterrupted, moves_nothing=False):
        """The detail of the refusal of the command run on `image` with its
        ith look at records.sqlite3 failing, checked to name the store, the
        error and a way past it after them; the same command run again must
        answer and leave what it does uninterrupted."""
        self.t.put_back(image)
        proc, seen, at = f.preloaded_run(args, f"fstatat:{i}", "EIO", self.DATABASE, beneath=True)
        self.assertEqual(seen["fstatat"][1], 1, at)
        answer = f.answered(proc)
        self.assertIsNotNone(answer, (at, proc.stdout, proc.stderr))
        self.assertEqual((answer["state"], answer.get("rejected")), ("refused", True), (at, answer))
        detail = answer["detail"]
        self.assertRegex(detail, re.escape(self.store) + f".*: {IO}; .*", at)
        self.assertRegex(detail.split(f": {IO}; ", 1)[1], f.WAY_OUT, at)
        if moves_nothing:
            self.assertEqual(snapshot(self.t.target, skip_backups=True), self.before, at)
        again = run(*args)
        self.assertEqual((again.code, again.err, again.out, self.t.outcome()), (0, "", *uninterrupted), at)
        return detail

    def test_a_failed_look_of_an_apply_says_the_way_past_it(self):
        """Looks of a forward install at records.sqlite3 fail in turn (every
        kth, TOLO_FAIL_STRIDE=1 each), the session re-checks before each read
        of the store among them: every refusal names the path, the error and
        the way past it, and applying the same plan again, as it says, ends
        as an uninterrupted run."""
        image, args = self.install
        session = f"{RECORDS}; {self.store}/records.sqlite3: {IO}; applying the same plan again finishes the operation"
        uninterrupted = self.uninterrupted(image, args)
        details = {self.refused_store_look(image, args, i, uninterrupted)
                   for i in range(1, self.store_looks(image, args) + 1, f.STRIDE or 4)}
        # The session re-check's own refusal was among them.
        self.assertIn(session, details)

    def test_a_failed_session_look_of_a_plan_or_cancel_says_the_way_past_it(self):
        """A forward plan's and a --cancel's looks at records.sqlite3 fail one
        at a time from the last back to the last session re-check's: each
        refusal names the path, the error and the way past it, and the same
        command run again, as it says, answers as it does uninterrupted."""
        rows = [  # (command, the way past a failed session re-check, whether a refusal moves nothing)
            ("plan", "no effect was made, and the command can be run again", True),
            ("cancel", "the command can be run again", False),
        ]
        for command, way_out, moves_nothing in rows:
            with self.subTest(command):
                args = self.commands[command]
                session = f"{RECORDS}; {self.store}/records.sqlite3: {IO}; {way_out}"
                uninterrupted = self.uninterrupted(self.image, args)
                details = []
                for i in range(self.store_looks(self.image, args), 0, -1):
                    details.append(self.refused_store_look(self.image, args, i, uninterrupted, moves_nothing))
                    if details[-1] == session:
                        break
                self.assertEqual(details[-1], session)

    def test_no_failed_look_is_answered_verified(self):
        """Recovery with each of its looks at records.lock failing in turn:
        none is answered as having nothing to resolve, each ends with the way
        past it, and none changes the target."""
        n = self.looks("recover")
        self.assertGreater(n, 10)
        for i in range(1, n + 1):
            answer, at = self.failed_look("recover", i)
            self.assertEqual((answer["state"], answer.get("rejected")), ("refused", True), (at, answer))
            self.assertIn(IO, answer["detail"], at)
            self.assertTrue(answer["detail"].endswith(f"recover-operation --target {self.t.target} --json can be run "
                                                      "again"), (at, answer))
            self.assertEqual(snapshot(self.t.target, skip_backups=True), self.before, at)


class PrefixRefusals(SoftwareTest):
    def test_a_software_apply_names_the_call_that_failed(self):
        either = ("once that is put right, apply the same plan again, or plan and apply anew if it answers that the "
                  "software prefix changed")
        same = "once that is put right, applying the same plan again finishes the operation"
        rows = [  # (label, update or install, call failed, error, text of its path, reason, the detail's pattern
                  # from the prefix's control directory and the prefix)
            ("the flock of the prefix lock", "software_update", "flock:1", "ENOLCK", "target.lock",
             "provider_unavailable", lambda control, prefix: re.escape(
                 f"cannot lock {control}/target.lock: No locks available; once it can be locked, the command can be run "
                 "again")),
            ("the open of the prefix lock", "software_update", "openat:1", "EACCES", "target.lock",
             "provider_unavailable", lambda control, prefix: re.escape(
                 f"cannot open lock file {control}/target.lock: Permission denied; {either}")),
            ("the flock of the store's records.lock", "software_update", "flock:1", "EIO", "records.lock",
             "provider_unavailable", lambda control, prefix: re.escape(
                 f"cannot lock {control}/records.lock: {IO}; {either}")),
            ("the listing of the prefix", "software_update", "openat:5", "EIO", "{prefix}/.$",
             "provider_unavailable", lambda control, prefix: re.escape(
                 f"cannot list {prefix}: {IO}; nothing is pending; the same command can be run again")),
            ("the listing of the store directory", "software_update", "openat:1", "EIO", ".olvent-software/.$",
             "recovery_required", lambda control, prefix: re.escape(
                 f"{SOFTWARE_RECORD}; {control}: {IO}; the same command can be run again")),
            ("the open of the store's records.lock", "software_update", "openat:1", "EIO", "records.lock",
             "recovery_required", lambda control, prefix: re.escape(
                 f"transaction metadata or directory identity is inconsistent; {control}/records.lock: {IO}; "
                 f"{either}")),
            ("the open of the artifact", "software_update", "open:1", "EIO", "/v1.2.0$",
             "provider_unavailable", lambda control, prefix:
                 "the artifact for 1.2.0 must match sha256:[0-9a-f]{64}: software artifact is not a stable, bounded "
                 f"regular file; /.*/v1.2.0: {IO}; the same command can be run again"),
            ("a directory of the archive", "software_install", "mkdirat:1", "ENOSPC", "tolo$",
             "provider_unavailable", lambda control, prefix:
                 re.escape(f"archive directory could not be created; {prefix}/.incoming-tolo-") + "[0-9-]+"
                 + re.escape(f"/tolo: No space left on device; {same}")),
        ]
        for number, (label, operation, call, error, named, reason, detail) in enumerate(rows):
            with self.subTest(label):
                self.prefix = os.path.join(self.tmp, f"prefix-{number}")
                version = "1.2.0" if operation == "software_update" else "1.0.0"
                if operation == "software_update":
                    self.install("1.0.0", operation_id=f"install-{number}")
                plan = self.software_plan(operation, version, operation_id=f"op-{number}")
                args = self.software_args(plan, version, name=f"op-{number}.json")
                proc, _, _ = f.preloaded_run(args, call, error, named.format(prefix=self.prefix),
                                             beneath=named.endswith("/.$"))
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                answer = json.loads(proc.stdout)
                self.assertEqual({k: answer[k] for k in ("state", "rejected", "reason")},
                                 {"state": "refused", "rejected": True, "reason": reason})
                self.assertRegex(answer["detail"], f"^{detail(os.path.join(self.prefix, STORE), self.prefix)}$")
                again = run(*args)
                self.assertEqual((again.code, again.err), (0, ""))
                self.assertEqual(json.loads(again.out), self.expected_answer(plan, operation, version))

    def test_a_rollback_names_a_prefix_it_cannot_list(self):
        """Versions that cannot be listed are not "no version": the rollback
        names the listing that failed, before its lock and under it."""
        self.install("1.0.0")
        self.install("1.2.0", "software_update", operation_id="op-2")
        args = ("rollback", "--prefix", self.prefix, "--to", "1.0.0")
        # The listing before the lock, then the one beneath the prefix it holds.
        for call in ("openat:1", "openat:6"):
            with self.subTest(call):
                proc, _, _ = f.preloaded_run(args, call, "EIO", f"{self.prefix}/.$", beneath=True)
                self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr.decode()), (
                    1, "", f"tolo-setup-system: provider_unavailable: cannot list {self.prefix}: {IO}; the same "
                           "command can be run again\n"))
        again = run(*args)
        self.assertEqual((again.code, again.err), (0, ""))
        self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])


if __name__ == "__main__":
    unittest.main()
