"""A forward install apply killed at every fsync and every rename, then run
again to the outcome of an uninterrupted run."""

import functools
import itertools
import json
import os
import shutil

from apply_support import EXPIRES, REGION, RELEASE, STATE_FILE, make_bundle, read, snapshot, write
from crash_support import NO_EXCHANGE, killed_run, traced
from failure_recovery_support import hot_journal
from forward_crash_support import BACKUP_PATH, CANCEL, FILES, KILL_AT, MAX_KILLS, SETTINGS, ForwardApplyCrashTest
from forward_support import (CANCELLED, FORWARD_CHANGED, KEPT_ANSWERS, MISMATCH, NONE_KNOWN, RECORDED_FINISHED,
                             RECORDS_FINISHED, STATE_FINISHED,
                             SET_ASIDE, STAGED_STORE_MOVED, UNREADABLE_UNDER_STAGED, answer_text, contribution_bundle,
                             entry_image, forward_plan, leftovers_moved, staged_store_moved_aside)
from support import Run, run

# The user's file of the third host, which holds no key of the bundle's, and
# of the host a replace reaches before settings.json, and settings.json as
# the install leaves it.
EDITOR = b"[editor]\nfont = 1\n"
TOOLS = b'{"theme": 1}\n'
INSTALLED = b'{\n  "theme": "dark",\n  "model": {"name": "m"}\n}\n'


class ForwardInstallCrashTest(ForwardApplyCrashTest):
    def each_killed_recovery(self, recover, complete, image, check, env=None):
        """From `image` put back each time, runs `recover` killed at its 1st,
        2nd, ... fsync and rename until one completes (answering as
        `complete` did), and runs `check` after every killed one."""
        for call in ("fsync", "rename"):
            for when in range(1, MAX_KILLS):
                with self.subTest(call=call, when=when, env=env):
                    self.put_back(image)
                    killed = killed_run(recover, KILL_AT[call], when, env)
                    if killed.returncode == 0:
                        self.assertEqual(killed.stdout.decode(), complete.out)
                        self.assertGreater(when, 1, f"no {call} was met")
                        break
                    check()
            else:
                self.fail(f"recovery never completed under {call} kills")

    def test_install_killed_at_every_fsync_and_rename(self):
        before = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        self.crash_loop(self.apply_args(install, *self.bundle, name="install.json"), before)
        self.assertEqual(read(self.target, "settings.json"), b'{\n  "theme": "dark",\n  "model": {"name": "m"}\n}\n')
        self.assertEqual(read(self.target, "AGENTS.md"), FILES["AGENTS.md"])

    def test_an_admitted_operation_is_named_until_it_is_finished_or_cancelled(self):
        """Killed once its row is admitted and before it is staged, the
        install leaves no journal and no transaction directory. A second
        forward operation, recovery, and the backup path at planning, at
        apply and through the maintenance install each name it and what ends
        it, and change nothing; a backup-path change made under it would
        leave it unable to finish. Each way out named ends it, and the
        backup-path change then goes through, the user's bytes kept."""
        image = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        other = make_bundle(self.tmp, {"AGENTS.md": b"# other\n\n" + REGION.encode()}, name="other.zip")
        backup = self.plan("install", *other, operation_id="op-backup")
        complete = run(*args)
        expected = self.outcome()
        note = "forward operation op-1 has not finished{}: applying its plan again finishes it" + CANCEL
        refusal = {"state": "refused", "rejected": True, "reason": "recovery_required",
                   "detail": note.format(BACKUP_PATH)}
        for way_out in ("the same plan", "its cancellation"):
            with self.subTest(way_out):
                self.killed_where(args, image, "fsync", lambda active: active == [["op-1", "applying", "0"]] and
                                  not os.path.lexists(self.control("transaction")))
                before = snapshot(self.target, skip_backups=True)
                untouched = self.target_files()
                self.assert_forward_refused(forward_plan(self.target, "install", other, operation_id="op-2"), other,
                                            "recovery_required", FORWARD_CHANGED + "; " + note.format(
                                                ", and a target has one forward operation at a time"))
                self.assertEqual(self.recover(), {"state": "verified", "recovered": False, "detail": "no journal is "
                                                  "published; there is nothing to resolve; " + note.format("")})
                planned = run("plan-operation", "--target", self.target, "--json", "--operation", "install",
                              "--provider-release-digest", backup["plan"]["provider_release_digest"],
                              "--operation-id", "op-3", "--expires-at", backup["plan"]["expires_at"], *other)
                self.assertEqual(json.loads(planned.out), refusal)
                self.assertEqual(json.loads(run(*self.apply_args(backup, *other, name="backup.json")).out), refusal)
                maintenance = run("install", "baseline", "--target", self.target)
                self.assertEqual((maintenance.code, maintenance.out, maintenance.err),
                                 (1, "", "tolo-setup-system: recovery_required: " + note.format(BACKUP_PATH) + "\n"))
                self.assertEqual(snapshot(self.target, skip_backups=True), before)

                if way_out == "the same plan":
                    again = run(*args)
                    self.assertEqual((again.code, again.out, again.err), (0, complete.out, ""))
                    self.assertEqual(self.outcome(), expected)
                    later = self.plan("install", *other, operation_id="op-later")
                else:
                    cancelled = run(*args, "--cancel")
                    self.assertEqual((cancelled.code, cancelled.out, cancelled.err),
                                     (0, answer_text("cancelled", install["plan"], install["plan_digest"]) + "\n",
                                      ""))
                    self.assertEqual((self.target_files(), self.transaction_state(), self.journal()),
                                     (untouched, None, None))
                    later = backup
                self.assertEqual(self.apply(later, *other)["state"], "verified")
                self.assertEqual(read(self.target, "AGENTS.md"), b"# other\n\n" + REGION.encode())
                self.assertEqual(read(self.target, "notes.txt"), b"mine\n")

    def test_an_operation_stopped_before_its_stage_was_recorded_is_finished_not_cancelled(self):
        """Killed once its transaction directory is made and before its
        stage is recorded, the install can no longer be cancelled, though
        it has changed no file: recovery names the same plan alone; the
        cancellation a caller may try all the same says why and what ends
        it, changing nothing; the same plan then finishes it."""
        image = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        complete = run(*args)
        expected = self.outcome()
        self.killed_where(args, image, "fsync", lambda active: active == [["op-1", "applying", "0"]] and
                          os.path.lexists(self.control("transaction")))
        self.assertEqual(self.recover(), {"state": "verified", "recovered": False, "detail": "no journal is published; "
                                          "there is nothing to resolve; forward operation op-1 has not finished: "
                                          "applying its plan again finishes it"})
        before = snapshot(self.target, skip_backups=True)
        cancelled = run(*args, "--cancel")
        self.assertEqual(json.loads(cancelled.out), {
            "state": "refused", "rejected": True, "reason": "recovery_required",
            "detail": FORWARD_CHANGED + "; forward operation op-1 may already have changed the target, so it can no "
                                        "longer be cancelled: applying the same plan again finishes it"})
        self.assertEqual(snapshot(self.target, skip_backups=True), before)
        again = run(*args)
        self.assertEqual((again.code, again.out, again.err), (0, complete.out, ""))
        self.assertEqual(self.outcome(), expected)

    def test_every_report_names_the_unfinished_operation_and_its_way_out(self):
        """An install killed once admitted, or once staged with its journal
        published, or left prepared, and a remove killed with its journal
        published: status, diff and backups say which forward operation did
        not finish and what ends it, restoring no slot by default; the way
        out they name, run as printed, ends it and the reports are plain
        again."""
        image = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        self.assertEqual(self.apply(install, *self.bundle)["state"], "verified")
        installed = self.take_image("installed")
        remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
        remove_args = self.apply_args(remove, name="remove.json")
        note = ("forward operation {} did not finish, and what the target and its records show of it is not final: "
                "applying its plan again finishes it")
        published = lambda operation: lambda active: (active == [[operation, "applying", "1"]] and
                                                      os.path.lexists(self.control("journal.json")))
        cases = [  # name, its apply, how it is left, the operation named, cancellable, the way out run
            ("install admitted, nothing staged", args, lambda: self.killed_where(
                args, image, "fsync", lambda active: active == [["op-1", "applying", "0"]] and
                not os.path.lexists(self.control("transaction"))), "op-1 (install)", True, ["--cancel"]),
            ("install's journal published", args, lambda: self.killed_where(args, image, "rename", published("op-1")),
             "op-1 (install)", False, []),
            ("install prepared", args, lambda: (self.put_back(image), run(*args, "--prepare")), "op-1 (install)",
             True, []),
            ("remove's journal published", remove_args, lambda: self.killed_where(
                remove_args, installed, "rename", published("op-2")), "op-2 (remove)", False, []),
        ]
        for name, apply, leave, operation, cancels, way_out in cases:
            with self.subTest(name):
                leave()
                expected = note.format(operation) + (CANCEL if cancels else "")
                reports = {command: run(command, "--target", self.target) for command in ("status", "diff", "backups")}
                for command, r in reports.items():
                    self.assertEqual((r.code, r.err), (0, ""), command)
                self.assertIn(f"\nPending  {expected}\n", reports["status"].out)
                for command in ("diff", "backups"):
                    self.assertTrue(reports[command].out.endswith(f"\nNot finished: {expected}\n"),
                                    reports[command].out)
                self.assertNotIn("restored by default", reports["backups"].out)
                ended = run(*apply, *way_out)
                self.assertEqual((ended.code, ended.err, json.loads(ended.out)["state"]),
                                 (0, "", "cancelled" if way_out else "verified"))
                for command in ("status", "diff", "backups"):
                    self.assertNotIn("finish", run(command, "--target", self.target).out, command)

    def test_a_write_stopped_in_the_store_after_a_forward_remove(self):
        """After a forward install and its forward remove (a provider state
        stands, with no written-fields record), a second install killed at
        each fsync after which the store's rollback journal stands before
        anything is staged: planning
        names recover-operation as what undoes the stopped write; run as
        named, it answers, planning goes on, and the same apply finishes."""
        self.assertEqual(self.apply(self.plan("install", "--recovery-mode", "forward", *self.bundle,
                                              operation_id="first"), *self.bundle)["state"], "verified")
        self.assertEqual(self.apply(self.plan("remove", "--recovery-mode", "forward", operation_id="gone"))["state"],
                         "verified")
        image = self.take_image("removed")
        bundle = make_bundle(self.tmp, {"prompts/review.md": b"review\n"}, name="second.zip")
        args = self.apply_args(self.plan("install", "--recovery-mode", "forward", *bundle), *bundle,
                               name="second.json")
        stopped = 0
        for when in range(1, MAX_KILLS):
            self.put_back(image)
            if killed_run(args, KILL_AT["fsync"], when).returncode == 0:
                break
            if not hot_journal(self.target) or self.transaction_state() or self.journal():
                continue
            stopped += 1
            with self.subTest(when=when):
                planned = json.loads(run("plan-operation", "--target", self.target, "--json", "--operation", "remove",
                                         "--recovery-mode", "forward", "--provider-release-digest", RELEASE,
                                         "--operation-id", "next", "--expires-at", EXPIRES).out)
                self.assertTrue(planned["detail"].endswith(
                    "recover-operation --target %s --json undoes it, moving nothing aside, and the command can then "
                    "be run again" % self.target), planned)
                self.assertEqual(self.recover()["state"], "verified")
                self.assertFalse(hot_journal(self.target))
                self.assertEqual(self.plan("remove", "--recovery-mode", "forward", operation_id="next")["state"],
                                 "planned")
                self.assertEqual(json.loads(run(*args).out)["state"], "verified")
                self.assertEqual(read(self.target, "prompts/review.md"), b"review\n")
        self.assertGreater(stopped, 0)

    def test_a_store_that_cannot_be_read_under_a_half_applied_operation(self):
        """An install killed while it records what it did (the written-fields
        record and the provider state staged, or the record already in
        place, or both in place and its transaction directory retired before
        its journal), or earlier, once a file is in place, or, for a bundle with
        three hosts, once one host holds its key and the next does not yet,
        and a replace of the install once a host of the user's holds its
        key and the recorded one not yet, then has its store overwritten or
        zeroed; or a replace once that host and the recorded one both hold
        what it writes, so that its plan no longer binds the target. The
        same apply and planning
        say so and name recovery. Recovery puts the staged records in place
        from the transaction directory, finishing the install, and moves the
        store, the transaction directory and the journal aside, each kept
        whole; killed between the two records or before the leftovers go,
        recovery run again answers the same. Killed before its records were
        staged, the install is named by its kept journal alone: the reports
        name it, it is not cancelled, and no other change is planned or made,
        forward or on the backup path, before the same plan, which
        takes a host holding exactly its key as changed (only while that
        journal is kept) and finishes the install. The target then holds what
        an uninterrupted install leaves, and the forward remove takes the keys
        out: the user's bytes come back exactly."""
        write(self.target, "themes/editor.toml", EDITOR)
        write(self.target, "extensions/tools.json", TOOLS)
        image = self.take_image("before-install")
        three = contribution_bundle(
            self.tmp, dict(FILES, **{"extensions/agent.jsonc": b'{"model": {"n": 1}}\n',
                                     "themes/editor.toml": b'[agent]\nname = "p"\n'}),
            {"extensions/agent.jsonc": ("json/1", "model", None), "settings.json": ("json/1", "model", SETTINGS),
             "themes/editor.toml": ("toml/1", "agent", EDITOR)}, name="three.zip")
        # A replace of the one-host install giving its key another value and
        # a key to a host of the user's that it reaches first.
        replacing = contribution_bundle(
            self.tmp, dict(FILES, **{"settings.json": b'{"model": {"name": "n"}}\n',
                                     "extensions/tools.json": b'{"model": {"n": 2}}\n'}),
            {"extensions/tools.json": ("json/1", "model", TOOLS),
             "settings.json": ("json/1", "model", INSTALLED)}, name="replacing.zip")
        self.put_back(image)
        self.assertEqual(self.apply(self.plan("install", "--recovery-mode", "forward", *self.bundle),
                                    *self.bundle)["state"], "verified")
        installed = self.take_image("installed")
        runs = {}  # per bundle: where it starts, its apply, and the target before, installed and removed
        for name, bundle, start, operation in (("one host", self.bundle, image, "install"),
                                               ("three hosts", three, image, "install"),
                                               ("a replace", replacing, installed, "replace")):
            self.put_back(start)
            install = self.plan(operation, "--recovery-mode", "forward", *bundle, operation_id="op-" + operation)
            args = self.apply_args(install, *bundle, name=name + ".json")
            before = self.target_files()
            run(*args)
            after = self.target_files()
            remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-3")
            self.assertEqual(self.apply(remove)["state"], "verified")
            self.assertEqual((read(self.target, "settings.json"), read(self.target, "themes/editor.toml")),
                             (SETTINGS, EDITOR))
            self.assertEqual(read(self.target, "extensions/tools.json"), TOOLS)
            runs[name] = (start, install, args, before, after, remove, self.target_files())
        record = self.control("written-fields.json")
        holds = lambda path, content: read(self.target, path) == content
        journal_only = lambda active: (os.path.exists(self.control("journal.json")) and
                                       not os.path.lexists(self.control("transaction")))
        stops = {"both records staged": lambda active: not holds("settings.json", SETTINGS),
                 "the record in place": lambda active: os.path.exists(record),
                 "a file in place, the key not yet": lambda active: os.path.exists(
                     os.path.join(self.target, "prompts", "review.md")),
                 "a created host holds its key": lambda active: os.path.exists(
                     os.path.join(self.target, "extensions", "agent.jsonc")),
                 "one host holds its key, the next not yet": lambda active: not holds("settings.json", SETTINGS) and
                 holds("themes/editor.toml", EDITOR),
                 "its transaction directory retired, its journal not yet": journal_only,
                 "a new host holds its key, a recorded one not yet": lambda active: not holds(
                     "extensions/tools.json", TOOLS) and holds("settings.json", INSTALLED),
                 "a new host holds its key, the recorded one its new value": lambda active: not holds(
                     "extensions/tools.json", TOOLS) and not holds("settings.json", INSTALLED)}
        store = self.control("forward")
        cause = "file is not a database (SQLite code 26)"
        # The recovery's own stops: before the state file, the last of the
        # records it puts in place (renameat), and once they stand, before the
        # first leftover moves (renameat2).
        rows = [("one host", stop, damage, None) for stop, damage in itertools.product(list(stops)[:3],
                                                                                       ("garbage", "zeroed"))]
        rows += [("one host", "both records staged", "garbage", ("renameat", 3)),
                 ("one host", "both records staged", "zeroed", ("renameat2", 1)),
                 ("one host", "the record in place", "garbage", ("renameat2", 1)),
                 ("three hosts", "a created host holds its key", "garbage", None),
                 ("three hosts", "one host holds its key, the next not yet", "zeroed", None),
                 ("one host", "its transaction directory retired, its journal not yet", "garbage", None),
                 ("a replace", "a new host holds its key, a recorded one not yet", "garbage", None),
                 ("a replace", "a new host holds its key, the recorded one its new value", "zeroed", None)]
        for bundle, stop, damage, killed in rows:
            with self.subTest(bundle=bundle, stop=stop, damage=damage, killed=killed):
                start, install, args, before, after, remove, removed = runs[bundle]
                operation = install["plan"]["operation_id"]
                retired = stop == "its transaction directory retired, its journal not yet"
                # Both hosts of the replace change in one round of renames:
                # the sync that follows them stops it before its records.
                both = stop == "a new host holds its key, the recorded one its new value"
                self.killed_where(args, start, "fsync" if retired or both else "rename", stops[stop])
                self.assertEqual(STATE_FILE in os.listdir(self.target), retired or bundle == "a replace")
                database = os.path.join(store, "records.sqlite3")
                size = os.path.getsize(database)
                with open(database, "r+b") as f:
                    f.write(b"not a database" * 512 if damage == "garbage" else bytes(size))
                finishing = retired or stop in ("both records staged", "the record in place")
                moved = [entry for entry in staged_store_moved_aside(self.control(), cause, finishing)
                         if os.path.lexists(entry["path"])]
                kept = {entry["path"]: entry_image(entry["path"]) for entry in moved}
                note = UNREADABLE_UNDER_STAGED.format(store=store, cause=cause, target=self.target)

                planned = run("plan-operation", "--target", self.target, "--json", "--operation", "remove",
                              "--provider-release-digest", install["plan"]["provider_release_digest"],
                              "--operation-id", "op-2", "--expires-at", install["plan"]["expires_at"],
                              "--recovery-mode", "forward")
                self.assertEqual(json.loads(planned.out)["detail"],
                                 f"operation {operation} is journaled as prepared; run recovery before planning" + note)
                again = run(*args)
                self.assertEqual(json.loads(again.out), {"state": "refused", "rejected": True,
                                                         "reason": "recovery_required",
                                                         "detail": FORWARD_CHANGED + note})

                # What the recovery puts in place says which records stood already.
                finished = {"both records staged": RECORDS_FINISHED, "the record in place": STATE_FINISHED}.get(
                    stop, RECORDED_FINISHED)
                if killed:
                    finished = STATE_FINISHED if killed[0] == "renameat" else RECORDED_FINISHED
                    stopped = killed_run(["recover-operation", "--target", self.target, "--json"], *killed)
                    self.assertNotEqual(stopped.returncode, 0)
                    self.assertEqual((STATE_FILE in os.listdir(self.target), os.listdir(self.control("transaction"))),
                                     (killed[0] == "renameat2", [] if killed[0] == "renameat2" else ["5"]))
                    for path, entry in kept.items():
                        if path != self.control("transaction"):
                            self.assertEqual(entry_image(path), entry, path)
                    self.assert_whole(before, after)
                self.assertEqual(self.recover(), {"state": "verified", "recovered": True,
                                                  "detail": (finished if finishing else STAGED_STORE_MOVED)
                                                  + NONE_KNOWN, "unreadable_records": moved})
                for entry in moved:
                    if entry["path"] != self.control("transaction") or not finishing:
                        self.assertEqual(entry_image(entry["moved_to"]), kept[entry["path"]], entry["path"])
                if finishing:
                    self.assertEqual(json.loads(run(*args, "--cancel").out)["detail"], FORWARD_CHANGED + (
                        f"; forward operation {operation} has already finished, so there is nothing to cancel"))
                    self.assertEqual([os.listdir(entry["moved_to"]) for entry in moved
                                      if entry["path"] == self.control("transaction")], [] if retired else [[]])
                else:
                    self.assert_whole(before, after)
                    # Nothing but the kept journal names what the install
                    # wrote: no remove comes first, planned or applied.
                    # Nothing but the kept journal names what the install
                    # wrote: the reports name it, and no other operation
                    # comes first, planned or applied, forward or on the
                    # backup path.
                    journal = next(entry["moved_to"] for entry in moved
                                   if entry["path"] == self.control("journal.json"))
                    waiting = functools.partial(SET_ASIDE.format, journal=journal,
                                                operation=f"{operation} ({install['plan']['operation']})")
                    untouched = self.target_files()
                    reports = {command: run(command, "--target", self.target) for command in
                               ("status", "diff", "backups")}
                    self.assertIn(f"\nPending  {waiting(why='')}\n", reports["status"].out)
                    for command in ("diff", "backups"):
                        self.assertTrue(reports[command].out.endswith(f"\nNot finished: {waiting(why='')}\n"),
                                        reports[command].out)
                    self.assertEqual(self.planned("remove", "--recovery-mode", "forward", operation_id="op-2"),
                                     {"state": "refused", "rejected": True, "reason": "recovery_required",
                                      "detail": waiting(why=", so no other forward operation is planned")})
                    # A remove plan bound to the target as it stands, as a
                    # caller could write one.
                    self.assert_forward_refused(forward_plan(self.target, "remove", operation_id="op-2"), (),
                                                "recovery_required", FORWARD_CHANGED + "; " + waiting(
                                                    why=", so no other forward operation was admitted"))
                    self.assertEqual(json.loads(run(*args, "--cancel").out)["detail"], FORWARD_CHANGED + (
                        f"; forward operation {operation} may already have changed the target, so it can no longer be "
                        "cancelled: applying the same plan again finishes it"))
                    maintenance = run("install", "baseline", "--target", self.target)
                    self.assertEqual((maintenance.code, maintenance.out, maintenance.err),
                                     (1, "", "tolo-setup-system: recovery_required: " + waiting(why=BACKUP_PATH)
                                      + "\n"))
                    self.assertEqual(self.target_files(), untouched)
                    if bundle == "three hosts":
                        # Without that journal, a host holding the key is
                        # the user's edit, never taken as the install's.
                        os.rename(journal, journal + ".away")
                        self.assertEqual(json.loads(run(*args).out)["detail"], MISMATCH + (
                            "; the bundle's contribution to extensions/agent.jsonc was planned against no file, and "
                            "the file exists now; no effect was made; plan again with a bundle whose contribution "
                            "is planned against extensions/agent.jsonc as it stands"))
                        os.rename(journal + ".away", journal)
                        self.assert_whole(before, after)
                    self.assertEqual(json.loads(run(*args).out)["state"], "verified")
                self.assertEqual(self.target_files(), after)

                self.assertEqual(self.apply(remove)["state"], "verified")
                self.assertEqual(self.target_files(), removed)
                self.assertEqual([read(self.target, path) for path in ("settings.json", "themes/editor.toml",
                                                                       "extensions/tools.json")],
                                 [SETTINGS, EDITOR, TOOLS])

    def test_recovery_moving_leftovers_aside_killed_at_every_fsync_and_rename(self):
        """A prepared install whose store was then deleted: recovery, killed
        at every fsync and rename while it moves the operation's transaction
        directory and journal aside, leaves each of them in its place or in
        the backup archive, whole, and no target file changed. Recovery run
        again moves what is left, and the same plan then installs."""
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        self.assertEqual(json.loads(run(*args, "--prepare").out)["state"], "prepared")
        shutil.rmtree(self.control("forward"))
        image = self.take_image("orphaned")
        user = self.target_files()
        leftovers = {name: entry_image(self.control(name)) for name in ("transaction", "journal.json")}
        archive = self.control("backups", "incomplete")
        recover = ["recover-operation", "--target", self.target, "--json"]
        complete = Run(traced(recover)[1])
        detail, moved = leftovers_moved(self.control(), "op-1", True)
        self.assertEqual(json.loads(complete.out), {"state": "verified", "recovered": True, "detail": detail,
                                                    "unreadable_records": moved})

        def check():
            left = [name for name in leftovers if os.path.lexists(self.control(name))]
            for name, kept in leftovers.items():
                place = self.control(name) if name in left else os.path.join(archive, name + "-0")
                self.assertEqual(entry_image(place), kept, name)
            self.assertEqual(self.target_files(), user)

            again = json.loads(run(*recover).out)
            if left:
                detail, moved = leftovers_moved(self.control(), "op-1" if "journal.json" in left else None,
                                                "transaction" in left)
                self.assertEqual(again, {"state": "verified", "recovered": True, "detail": detail,
                                         "unreadable_records": moved})
            else:
                self.assertEqual(again, {"state": "verified", "recovered": False,
                                         "detail": "no journal is published; there is nothing to resolve"})
            for name, kept in leftovers.items():
                self.assertFalse(os.path.lexists(self.control(name)), name)
                self.assertEqual(entry_image(os.path.join(archive, name + "-0")), kept, name)
            self.assertEqual(self.apply(install, *self.bundle)["state"], "verified")

        self.each_killed_recovery(recover, complete, image, check)

    def test_a_damaged_store_keeps_its_ended_answers_through_a_killed_recovery(self):
        """An install applied and a remove planned and cancelled, then the
        store damaged with its rows still readable (records.lock a
        directory): recovery moves it aside and keeps both answers in the
        store it makes in its place. Killed at every fsync and rename while
        it does, on a filesystem that can exchange two names and on one that
        cannot, it leaves the damaged store whole, in its place, beside the
        new one or in the backup archive; recovery run again keeps the
        answers: the cancelled
        plan is refused as cancelled, never applied, the install answered as
        before, and a forward remove gives the user's bytes back."""
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        installed = run(*args)
        self.assertEqual(json.loads(installed.out)["state"], "verified")
        cancelled = self.apply_args(self.plan("remove", "--recovery-mode", "forward", operation_id="op-cancelled"),
                                    name="cancelled.json")
        self.assertEqual(json.loads(run(*cancelled, "--cancel").out)["state"], "cancelled")
        os.unlink(self.control("forward", "records.lock"))
        os.mkdir(self.control("forward", "records.lock"))
        damaged = entry_image(self.control("forward"))
        image = self.take_image("damaged")
        archive = self.control("backups", "incomplete")
        recover = ["recover-operation", "--target", self.target, "--json"]
        complete = Run(traced(recover)[1])
        self.assertTrue(json.loads(complete.out)["detail"].endswith(KEPT_ANSWERS), complete.out)
        self.put_back(image)
        # Without the exchange: the same answer, the damaged store alone kept.
        self.assertEqual(Run(traced(recover, NO_EXCHANGE)[1]).out, complete.out)
        self.assertEqual(os.listdir(archive), ["forward-0"])

        def check():
            # In its place, where the new one is made before they
            # change places, or in the archive.
            kept = [self.control("forward"), self.control("forward.new")] + [
                os.path.join(archive, name) for name in (os.listdir(archive) if os.path.isdir(archive) else [])]
            self.assertIn(damaged, [entry_image(place) for place in kept if os.path.isdir(place)])
            self.assertEqual(json.loads(run(*recover).out)["state"], "verified")
            self.assertEqual(json.loads(run(*cancelled).out), {
                "state": "refused", "rejected": True, "reason": "stale", "detail": CANCELLED})
            self.assertEqual(run(*args).out, installed.out)
            remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
            self.assertEqual(self.apply(remove)["state"], "verified")
            self.assertEqual(read(self.target, "settings.json"), SETTINGS)

        for env in (None, NO_EXCHANGE):
            self.each_killed_recovery(recover, complete, image, check, env)


if __name__ == "__main__":
    import unittest

    unittest.main()
