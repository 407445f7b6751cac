"""A damaged written-fields record never turns a file the provider only
contributed keys to into one it wrote whole. recover-operation moves the
record aside and puts in its place the record rebuilt from what still knows
the ownership; every road the answers name from there ends with the
provider's keys withdrawn and the user's bytes exact, every user file present
in the live target at every step, and a slot captured after recovery
restores a target whose record says what the provider owns."""

import json
import os
import re
import shutil

from apply_support import (CONTROL, EXPIRES, RELEASE, make_bundle, read, reinstall_road, run_named_forward_remove,
                           run_named_reinstall_road, snapshot, structured_refusal, write)
from crash_support import NO_EXCHANGE, killed_run, prepare_kill_loop, traced, was_killed
from failure_support import logged_calls, preloaded_run, stopped_at
from forward_support import FORWARD_CHANGED, MISMATCH, ForwardTest, contribution_bundle, entry_image
from support import run

RECORD = os.path.join(CONTROL, "written-fields.json")
KEPT = os.path.join(CONTROL, "written-fields-kept.json")
ARCHIVE = os.path.join(CONTROL, "backups", "incomplete")
JSONC, TOML, SETTINGS = "extensions/agent.jsonc", "themes/editor.toml", "settings.json"
USER_JSONC = b'{\n  // mine\n  "theme": "dark",\n}\n'
USER_TOML = b'# mine\nfont = "mono"\n\n[colors]\nbg = "black"\n\n'
USER_SETTINGS = b'{"mine": 1}'
CONTRIBUTED = {JSONC: b'{"model": {"name": "m"}}\n', TOML: b'[agent]\nname = "a"\n'}
MOVED = ("the damaged written-fields record was moved aside into the backup archive, with any other unreadable "
         "records and incomplete captures")


class RebuiltRecordTest(ForwardTest):
    # Each state: the user's files, the changes that made it, the command
    # that meets the damage first, and what the record is rebuilt from.
    STATES = {
        "backup path, then forward": ({JSONC: USER_JSONC, TOML: USER_TOML}, ["baseline", "forward"], ["restore"],
                                      "the forward store's record of operation op-forward"),
        "forward only": ({JSONC: USER_JSONC, TOML: USER_TOML}, ["forward"], ["install", "baseline"],
                         "the forward store's record of operation op-forward"),
        "maintenance only": ({SETTINGS: USER_SETTINGS}, ["baseline", "minimal"], ["remove"],
                             "the files setup minimal declares and written-fields-kept.json"),
    }

    def setUp(self):
        super().setUp()
        self.users = {}

    def made_anew(self, name, state):
        """A target of its own named `name`, in `state`."""
        self.target = os.path.join(self.tmp, name.replace(" ", "-").replace(",", ""))
        os.mkdir(self.target)
        self.made(state)

    def made(self, state):
        users, changes, _, _ = self.STATES[state]
        self.users = users
        for path, data in users.items():
            write(self.target, path, data)
        for change in changes:
            if change == "forward":
                bundle = contribution_bundle(self.tmp, CONTRIBUTED, {JSONC: ("json/1", "model", USER_JSONC),
                                                                     TOML: ("toml/1", "agent", USER_TOML)})
                planned = self.plan("install", "--recovery-mode", "forward", *bundle, operation_id="op-forward")
                self.assertEqual(self.apply(planned, *bundle)["state"], "verified")
            else:
                self.assertEqual(run("install", change, "--target", self.target).err, "")

    def damage(self, how):
        path = os.path.join(self.target, RECORD)
        if how == "garbage":
            write(self.target, RECORD, b"garbage\n")
        elif how == "empty":
            write(self.target, RECORD, b"")
        else:  # a directory, holding a file of the user's
            os.unlink(path)
            write(self.target, os.path.join(RECORD, "notes.txt"), b"mine\n")
        why = {"garbage": "does not parse as the written-fields record", "empty": "is empty",
               "directory": "is a directory"}[how]
        first = ("recovery_required: " + FORWARD_CHANGED) if how == "directory" else ("stale: " + MISMATCH)
        return f"{path} {why}", first

    def ownership(self):
        status = json.loads(run("status", "--target", self.target, "--json").out)
        return status["configuration_ownership"]

    def user_files(self):
        return {path: read(self.target, path) for path in self.users}

    def step(self, *args, code=0):
        """Runs a command; every user file must still be in the live target."""
        result = run(*args)
        self.assertEqual(result.code, code, (args, result.out, result.err))
        for path in self.users:
            self.assertTrue(os.path.isfile(os.path.join(self.target, path)), (args, path))
        return result

    def exists(self, relative):
        return os.path.lexists(os.path.join(self.target, relative))

    def plan_answer(self, operation, *extra):
        result = run("plan-operation", "--target", self.target, "--json", "--operation", operation,
                     "--provider-release-digest", RELEASE, "--operation-id", "op-planned", "--expires-at", EXPIRES,
                     *extra)
        self.assertEqual((result.code, result.err), (0, ""))
        return json.loads(result.out)

    def forward_remove(self):
        planned = self.plan("remove", "--recovery-mode", "forward", operation_id="op-remove")
        self.assertEqual(self.apply(planned)["state"], "verified")

    def test_every_named_road_ends_with_the_users_bytes(self):
        rows = [(state, how) for state in self.STATES for how in ("garbage", "empty", "directory")]
        for state, how in rows:
            with self.subTest(state=state, damage=how):
                self.made_anew(f"{state}-{how}", state)
                _, _, first_command, sources = self.STATES[state]
                owned = self.ownership()
                record, kept = read(self.target, RECORD), self.exists(KEPT) and read(self.target, KEPT)
                why, first = self.damage(how)
                damaged = entry_image(os.path.join(self.target, RECORD))
                live = self.user_files()

                # The first change met names recovery, then restore.
                refused = self.step(*first_command, "--target", self.target, code=1)
                self.assertEqual(refused.err, f"tolo-setup-system: {first}; {why}; run recover-operation --target "
                                              f"{self.target} --json to move it aside, then restore --target "
                                              f"{self.target}\n")
                self.assertEqual((self.user_files(), self.ownership()), (live, None))

                moved_to = os.path.join(self.target, ARCHIVE, "written-fields.json-0")
                self.assertEqual(self.recover(), {
                    "state": "verified", "recovered": True,
                    "detail": f"{MOVED}, and in its place stands the record rebuilt from {sources}; nothing else "
                              "in the target was changed",
                    "unreadable_records": [{"path": os.path.join(self.target, RECORD), "moved_to": moved_to,
                                            "reason": why}]})
                self.assertEqual((self.user_files(), self.ownership()), (live, owned))
                self.assertEqual((read(self.target, RECORD), self.exists(KEPT) and read(self.target, KEPT)),
                                 (record, kept))
                self.assertEqual(entry_image(moved_to), damaged)

                # Then restore, as the refusal said.
                if state == "maintenance only":
                    self.step("restore", "--target", self.target)
                    self.assertEqual(self.step("remove", "--target", self.target).err, "")
                else:
                    refused = self.step("restore", "--target", self.target, code=1)
                    refusal = structured_refusal(JSONC, self.target)
                    self.assertEqual(refused.err, f"tolo-setup-system: unsupported_operation: {refusal}\n")
                    self.assertEqual(run_named_forward_remove(refusal, self.tmp, "op-remove")["state"], "verified")
                self.assertEqual(self.user_files(), self.users)

    def test_a_record_its_own_files_prove_lost_is_rebuilt(self):
        """written-fields.json deleted, or holding no entry, while the kept
        entries beside it or the forward store's record of the operation
        that wrote the state name keys it held: the first change refuses,
        naming recovery, which rebuilds the record as for a damaged one; the
        road named from there ends with the user's bytes."""
        rows = [(state, how) for state in self.STATES for how in ("deleted", "emptied")]
        for state, how in rows:
            with self.subTest(state=state, how=how):
                self.made_anew(f"lost-{state}-{how}", state)
                _, changes, first_command, sources = self.STATES[state]
                owned = self.ownership()
                record, kept = read(self.target, RECORD), self.exists(KEPT) and read(self.target, KEPT)
                path = os.path.join(self.target, RECORD)
                if how == "deleted":
                    os.unlink(path)
                else:
                    write(self.target, RECORD, b"{}")
                stands = "is absent" if how == "deleted" else "holds no entry"
                # What proves it: the forward store's record where a forward
                # operation wrote the state, and the kept entries.
                by_store = (f"{path} {stands}, but the forward store's record of operation op-forward names keys "
                            f"this provider owns in {JSONC}, so the record that held them was lost")
                by_kept = None
                if kept:
                    proved = sorted(json.loads(kept)["kept"])[0]
                    by_kept = (f"{path} {stands}, but written-fields-kept.json beside it keeps an entry of {proved}, "
                               "so the record that held it was lost")
                live = self.user_files()

                refused = self.step(*first_command, "--target", self.target, code=1)
                first_why = by_store if "forward" in changes else by_kept
                self.assertEqual(refused.err, f"tolo-setup-system: stale: {MISMATCH}; {first_why}; run "
                                              f"recover-operation --target {self.target} --json to rebuild it\n")
                # Status no longer reads the user's files as the provider's whole.
                self.assertEqual((self.user_files(), self.ownership()), (live, None))
                if "forward" in changes and not kept:
                    planned = run("plan-operation", "--target", self.target, "--json", "--operation", "remove",
                                  "--provider-release-digest", RELEASE, "--operation-id", "op-remove",
                                  "--expires-at", EXPIRES, "--recovery-mode", "forward")
                    self.assertEqual(json.loads(planned.out), {
                        "state": "refused", "rejected": True, "reason": "stale",
                        "detail": f"the forward records show keys this provider owns in {JSONC}, but "
                                  f"written-fields.json {stands}; the record was lost: recover-operation --target "
                                  f"{self.target} --json rebuilds it from them, and the forward change can then be "
                                  "planned again"})

                why = by_kept or by_store
                answer = self.recover()
                if how == "deleted":
                    self.assertEqual(answer, {
                        "state": "verified", "recovered": True,
                        "detail": f"the written-fields record was lost: {why}, and in its place stands the record "
                                  f"rebuilt from {sources}; nothing else in the target was changed"})
                else:
                    self.assertEqual(answer, {
                        "state": "verified", "recovered": True,
                        "detail": f"{MOVED}, and in its place stands the record rebuilt from {sources}; nothing "
                                  "else in the target was changed",
                        "unreadable_records": [{"path": path, "reason": why,
                                                "moved_to": os.path.join(self.target, ARCHIVE,
                                                                         "written-fields.json-0")}]})
                self.assertEqual((read(self.target, RECORD), self.exists(KEPT) and read(self.target, KEPT)),
                                 (record, kept))
                self.assertEqual((self.user_files(), self.ownership()), (live, owned))
                if state == "maintenance only":
                    self.assertEqual(self.step("remove", "--target", self.target).err, "")
                else:
                    self.forward_remove()
                self.assertEqual(self.user_files(), self.users)

    def test_an_absent_record_nothing_proves_stays_empty(self):
        """With no kept entries and no forward operation behind the state,
        nothing proves a deleted record held anything: recovery has nothing
        to resolve, and the files read as the provider's own."""
        self.assertEqual(run("install", "baseline", "--target", self.target).err, "")
        self.assertFalse(self.exists(KEPT))
        os.unlink(os.path.join(self.target, RECORD))
        self.assertEqual(self.recover(), {"state": "verified", "recovered": False,
                                          "detail": "no journal is published; there is nothing to resolve"})
        self.assertFalse(self.exists(RECORD))
        self.assertEqual({entry["ownership"] for entry in self.ownership()}, {"whole"})

    def test_a_failed_call_while_rebuilding_moves_nothing(self):
        """One call fails while recovery reads the damaged record or a source
        of the record it rebuilds: the refusal names the call's path and
        error, nothing is moved or rewritten, and the same recovery then
        rebuilds from every source, as without the failure."""
        io = "Input/output error"
        unpacked = "/tmp/tolo-setup-system-<n>"  # the compiled-in catalog's copy, named by process
        rows = [  # (state, call failed, text of its path, what the refusal names, "left" when the record stays)
            ("maintenance only", "read:1", "written-fields.json$", f"cannot read {{target}}/{RECORD}: {io}", False),
            ("maintenance only", "read:1", KEPT, f"cannot read {{target}}/{KEPT}: {io}", True),
            ("maintenance only", "write:1", "/minimal/home/settings.json",
             "no setup catalog was found; point TOLO_SETUP_SYSTEM_SETUP_CATALOG at one, or run from a tree that "
             f"ships setups/; the compiled-in catalog could not be unpacked: {unpacked}/minimal/home/settings.json: "
             f"{io}", True),
            ("maintenance only", "read:3", "/minimal/home/settings.json",
             f"cannot read {unpacked}/minimal/home/settings.json: {io}", True),
            ("backup path, then forward", "read:3", "slot.json",
             f"cannot read {{target}}/{CONTROL}/backups/slot-000000000001/slot.json: {io}", True),
            ("forward only", "pread:1", "records.sqlite3",
             f"cannot read the forward store {{target}}/{CONTROL}/forward: disk I/O error (SQLite code 10): {io}", True),
            # The exchange itself, once the kept entries of the rebuilt record were written: they are put back.
            ("maintenance only", "renameat2:1", "written-fields.json", f"cannot move {{target}}/{RECORD} aside: {io}",
             True),
            # The look for a free name in the archive: a failed one is no free name.
            ("maintenance only", "fstatat:1", "written-fields.json-0", f"cannot move {{target}}/{RECORD} aside: {io}",
             True),
        ]
        for number, (state, call, named, names, left) in enumerate(rows):
            with self.subTest(state=state, call=call, named=named):
                self.made_anew(f"failed-{number}", state)
                why, _ = self.damage("garbage")
                before = snapshot(self.target, skip_backups=True)
                args = ["recover-operation", "--target", self.target, "--json"]
                proc, _, _ = preloaded_run(args, call, "EIO", named)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                answer = json.loads(proc.stdout)
                way_on = f"recover-operation --target {self.target} --json can be run again"
                detail = names.format(target=self.target) + (
                    f"; the damaged written-fields record {self.target}/{RECORD} was left where it stands, and "
                    f"{way_on}" if left else f"; nothing was moved aside, and {way_on}")
                pattern = re.escape(detail).replace(re.escape(unpacked), "/tmp/tolo-setup-system-[0-9]+-[0-9]+")
                self.assertEqual({k: answer[k] for k in ("state", "rejected", "reason")},
                                 {"state": "refused", "rejected": True, "reason": "provider_unavailable"})
                self.assertRegex(answer["detail"], f"^{pattern}$")
                self.assertEqual(snapshot(self.target, skip_backups=True), before)
                self.assertEqual(os.listdir(os.path.join(self.target, ARCHIVE)) if self.exists(ARCHIVE) else [], [])

                moved_to = os.path.join(self.target, ARCHIVE, "written-fields.json-0")
                self.assertEqual(self.recover(), {
                    "state": "verified", "recovered": True,
                    "detail": f"{MOVED}, and in its place stands the record rebuilt from {self.STATES[state][3]}; "
                              "nothing else in the target was changed",
                    "unreadable_records": [{"path": os.path.join(self.target, RECORD), "moved_to": moved_to,
                                            "reason": why}]})

    def test_kept_entries_the_disk_fails_to_give_back_are_named(self):
        """The record deleted: the kept entries beside it are the one proof
        that it held keys. Their open or read failing is named, nothing is
        moved or rewritten, and the same recovery then rebuilds the record;
        read as absent instead, recovery found nothing to resolve and the
        remove then took the user's file with the provider's keys."""
        for number, (call, beneath) in enumerate((("openat:1", True), ("read:1", False))):
            with self.subTest(call=call):
                self.made_anew(f"kept-{number}", "maintenance only")
                os.unlink(os.path.join(self.target, RECORD))
                before = snapshot(self.target, skip_backups=True)
                proc, _, _ = preloaded_run(["recover-operation", "--target", self.target, "--json"], call, "EIO",
                                           KEPT, beneath)
                self.assertEqual(json.loads(proc.stdout), {
                    "state": "refused", "rejected": True, "reason": "provider_unavailable",
                    "detail": f"cannot read {self.target}/{KEPT}: Input/output error; nothing was moved aside, and "
                              f"recover-operation --target {self.target} --json can be run again"})
                self.assertEqual(snapshot(self.target, skip_backups=True), before)
                self.assertTrue(self.recover()["detail"].startswith("the written-fields record was lost"))
                self.step("remove", "--target", self.target)
                self.assertEqual(self.user_files(), self.users)

    def test_a_refusal_after_the_record_was_rebuilt_says_so(self):
        """The forward store's open fails once the rebuilt record stands: the
        refusal names the failure and what was done, never that nothing was
        moved, and the next recovery has nothing left to resolve."""
        self.made("forward only")
        owned, record = self.ownership(), read(self.target, RECORD)
        self.damage("garbage")
        proc, _, _ = preloaded_run(["recover-operation", "--target", self.target, "--json"], "pread:11", "EIO",
                                   "records.sqlite3")
        control = os.path.join(self.target, CONTROL)
        self.assertEqual(json.loads(proc.stdout), {
            "state": "refused", "rejected": True, "reason": "recovery_required",
            "detail": f"{FORWARD_CHANGED}; the forward store {control}/forward "
                      "could not be opened: disk I/O error (SQLite code 10): Input/output error; before this, the "
                      f"damaged written-fields record {self.target}/{RECORD} was moved aside to {self.target}/{ARCHIVE}/"
                      "written-fields.json-0 and the record rebuilt from the forward store's record of operation "
                      "op-forward put in its place, and that stands; recover-operation --target "
                      f"{self.target} --json can be run again, and goes on from there"})
        self.assertEqual((read(self.target, RECORD), read(self.target, ARCHIVE + "/written-fields.json-0")),
                         (record, b"garbage\n"))
        self.assertEqual(self.recover(), {"state": "verified", "recovered": False,
                                          "detail": "no journal is published; there is nothing to resolve"})
        self.assertEqual(self.ownership(), owned)

    def test_a_slot_captured_after_recovery_restores_what_the_provider_owns(self):
        """A remove right after recovery, and a restore of the slot the
        restore after recovery captured, each leave the user's own keys."""
        self.made("maintenance only")
        owned = self.ownership()
        self.damage("garbage")
        self.recover()
        image = os.path.join(self.tmp, "recovered")
        shutil.copytree(self.target, image, symlinks=True)

        self.step("remove", "--target", self.target)
        self.assertEqual(self.user_files(), self.users)

        self.reset_target(image)
        self.step("restore", "--target", self.target)
        self.step("restore", "--backup", "slot-000000000003", "--target", self.target)
        self.assertEqual(self.ownership(), owned)
        self.step("remove", "--target", self.target)
        self.assertEqual(self.user_files(), self.users)


    def test_a_file_nothing_proves_is_left_in_place_and_named(self):
        """Installed from bundles on the backup path, the user's settings keep
        keys whose names no surviving record holds: only that the files were
        the user's. Recovery says so, and names the restore of the slot taken
        before the provider wrote into them; remove leaves those files as they are and names
        that restore too, and takes the rest back; a restore puts back what
        its slot holds, those files included, the live ones captured first;
        the restore named gives the user's bytes back exactly."""
        theme = "themes/t.json"
        self.users = {SETTINGS: USER_SETTINGS, theme: b'{"a": 1}\n'}
        for path, data in self.users.items():
            write(self.target, path, data)
        merged_by = []
        for step, value in enumerate((b"1", b"2")):
            bundle = make_bundle(self.tmp, {SETTINGS: b'{"model":' + value + b"}", theme: b'{"x":' + value + b"}",
                                            "prompts/review.md": b"review\n"}, name=f"bundle-{step}.zip")
            planned = self.plan("install" if step == 0 else "replace", *bundle, operation_id=f"op-bundle-{step}")
            self.assertEqual(self.apply(planned, *bundle)["state"], "verified")
            merged_by.append(self.user_files())
        merged = self.user_files()
        self.damage("garbage")
        first = "slot-000000000001"
        road = (f"restore --target {self.target} --backup {first}, the most recent backup taken before this provider "
                "wrote into")
        self.assertEqual(self.recover()["detail"],
                         f"{MOVED}, and in its place stands the record rebuilt from written-fields-kept.json; nothing "
                         "else in the target was changed; nothing proves what this provider owns in settings.json "
                         f"and themes/t.json, so remove leaves them in place; {road} settings.json and themes/t.json, "
                         "puts back what they held then")
        # Status says the ownership cannot be trusted rather than "whole",
        # and names the road for each file.
        self.assertIsNone(self.ownership())
        status = run("status", "--target", self.target).out.splitlines()
        self.assertEqual([line for line in status if line.startswith("Unproven")],
                         [f"Unproven {path}: nothing proves what this provider owns in it; {road} it, puts back what "
                          "it held then" for path in (SETTINGS, theme)])
        # A forward change cannot tell those keys from the user's either.
        self.assertEqual(self.plan_answer("remove", "--recovery-mode", "forward"), {
            "state": "refused", "rejected": True, "reason": "stale",
            "detail": f"{MISMATCH}; {SETTINGS} holds keys this provider wrote that no record names any more, so a "
                      f"forward change cannot tell them from the user's; no effect was made; {road} it, puts back "
                      "what it held then"})
        image = os.path.join(self.tmp, "recovered")
        shutil.copytree(self.target, image, symlinks=True)

        left = [f"  {path} is left as it is: nothing proves what this provider owns in it; {road} it, puts back "
                "what it held then" for path in self.users]
        answer = self.step("remove", "--target", self.target)
        self.assertEqual([line for line in answer.out.splitlines() if "is left as it is" in line], left)
        self.assertEqual(self.user_files(), merged)
        self.assertFalse(self.exists("prompts/review.md"))

        # The restore named is looked up in the pool the remove holds: a pool
        # put at its name once the change is made is not the one read.
        self.reset_target(image)
        control = os.path.join(self.target, CONTROL)
        pool = os.path.join(control, "backups")
        args = ("remove", "--target", self.target)
        calls = logged_calls(args, control)
        cleared = max(i for i, (_, path) in enumerate(calls) if path == os.path.join(control, "journal.json"))
        looked = next(i for i in range(cleared + 1, len(calls)) if calls[i][1].startswith(pool))
        name = calls[looked][0]
        n = sum(1 for called, _ in calls[:looked + 1] if called == name)
        self.reset_target(image)

        def swap():
            os.rename(pool, pool + ".moved")
            os.mkdir(pool)

        code, out, err = stopped_at(args, control, f"{name}:{n}", swap)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual([line for line in out.decode().splitlines() if "is left as it is" in line], left)

        # The most recent slot, captured before the replace, is put back
        # whole; the live files went into the slot the restore captured.
        for backup, expected in ((None, merged_by[0]), (first, self.users)):
            with self.subTest(backup=backup):
                self.reset_target(image)
                answer = self.step("restore", "--target", self.target, *(("--backup", backup) if backup else ()))
                self.assertNotIn("is left as it is", answer.out)
                self.assertEqual(self.user_files(), expected)
                captured = os.path.join(self.target, CONTROL, "backups", "slot-000000000003", "payload")
                self.assertEqual({path: read(captured, path) for path in self.users}, merged)
        # From the first slot nothing of the provider's is left, and a remove
        # then leaves the user's bytes as they are.
        self.assertFalse(self.exists("prompts/review.md"))
        self.assertNotIn("is left as it is", self.step("remove", "--target", self.target).out)
        self.assertEqual(self.user_files(), self.users)

    def test_no_road_is_named_past_a_backup_the_pool_let_go(self):
        """A bundle installed on the backup path, the backup taken before it
        gone (as retention lets go of the oldest), then the record lost: no
        forward install contributed to those files, so no answer names one;
        remove leaves them in place, as recovery says."""
        theme = "themes/t.json"
        self.users = {SETTINGS: USER_SETTINGS, theme: b'{"a": 1}\n'}
        for path, data in self.users.items():
            write(self.target, path, data)
        bundle = make_bundle(self.tmp, {SETTINGS: b'{"model": 1}', theme: b'{"x": 1}'})
        self.assertEqual(self.apply(self.plan("install", *bundle, operation_id="op-bundle"), *bundle)["state"],
                         "verified")
        shutil.rmtree(os.path.join(self.target, CONTROL, "backups", "slot-000000000001"))
        merged = self.user_files()
        self.damage("garbage")
        self.assertEqual(self.recover()["detail"],
                         f"{MOVED}, and in its place stands the record rebuilt from written-fields-kept.json; nothing "
                         f"else in the target was changed; nothing proves what this provider owns in {SETTINGS} and "
                         f"{theme}, so remove leaves them in place")
        self.assertNotIn("Unproven", run("status", "--target", self.target).out)
        self.assertEqual(self.plan_answer("remove", "--recovery-mode", "forward"), {
            "state": "refused", "rejected": True, "reason": "stale",
            "detail": f"{MISMATCH}; {SETTINGS} holds keys this provider wrote that no record names any more, so a "
                      "forward change cannot tell them from the user's; no effect was made, and no backup holds it "
                      "from before this provider wrote into it"})
        answer = self.step("remove", "--target", self.target)
        self.assertEqual([line for line in answer.out.splitlines() if "is left as it is" in line],
                         [f"  {path} is left as it is: nothing proves what this provider owns in it"
                          for path in (SETTINGS, theme)])
        self.assertEqual(self.user_files(), merged)

    def test_a_forward_only_target_whose_store_is_lost(self):
        """A forward install contributed keys to two of the user's files and
        to a new one, and no backup holds them from before it. Its store is
        lost (a later page overwritten, or zeroed), with the record standing
        or damaged too. With the record standing, remove names the forward
        remove. With both lost, nothing records the keys but the files
        themselves: recovery, remove, restore and the forward remove name the
        install of the same bundle planned again, which finds each file
        holding exactly what it wrote there and records its keys again, then
        the forward remove. Each row, followed as written, ends with the
        user's bytes exact and the keys gone, also where the user added a
        table of their own since. A JSON file the install wrote
        whole reads like a host once the records are lost: the same install
        takes it as its own where it holds the declared bytes, and the remove
        then removes it. The record deleted once the store was set aside is
        proved lost by the provider state the forward install wrote: remove
        refuses and names recovery, which rebuilds it as with a damaged one,
        and never deletes a file of the user's as written whole."""
        new, whole = "extensions/new.json", "extensions/whole.json"
        contributed = {**CONTRIBUTED, new: b'{"tools": {"x": 1}}\n', whole: b'{"w": 1}\n'}

        def page_3(path):
            with open(path, "r+b") as f:
                f.seek(2 * 4096)
                f.write(b"\xa5" * 8)

        def zeroed(path):
            size = os.path.getsize(path)
            with open(path, "wb") as f:
                f.write(bytes(size))

        rows = [  # (store damage, SQLite's word for it, record damaged too, how the user edited a host since)
            ("page 3 overwritten", page_3, "database disk image is malformed (SQLite code 11)", False, None),
            ("zeroed", zeroed, "file is not a database (SQLite code 26)", False, None),
            ("page 3 overwritten", page_3, "database disk image is malformed (SQLite code 11)", True, None),
            ("zeroed", zeroed, "file is not a database (SQLite code 26)", True, None),
            ("zeroed", zeroed, "file is not a database (SQLite code 26)", True, "a table added"),
            ("zeroed", zeroed, "file is not a database (SQLite code 26)", True, "the value changed"),
            # The store set aside first, then the record deleted: the state a
            # forward operation wrote, which always leaves the record, proves
            # it lost, and no file of the user's reads as written whole.
            ("zeroed", zeroed, "file is not a database (SQLite code 26)", "deleted", None),
        ]
        for number, (store_damage, damage, cause, record_damaged, edited) in enumerate(rows):
            with self.subTest(store=store_damage, record=record_damaged, edited=edited):
                self.target = os.path.join(self.tmp, f"lost-store-{number}")
                os.mkdir(self.target)
                self.users = {JSONC: USER_JSONC, TOML: USER_TOML}
                for path, data in self.users.items():
                    write(self.target, path, data)
                bundle_file = os.path.join(self.tmp, f"bundle-{number}.zip")
                bundle = contribution_bundle(self.tmp, contributed, {JSONC: ("json/1", "model", USER_JSONC),
                                                                     TOML: ("toml/1", "agent", USER_TOML),
                                                                     new: ("json/1", "tools", None)},
                                             name=os.path.basename(bundle_file))
                planned = self.plan("install", "--recovery-mode", "forward", *bundle, operation_id="op-forward")
                self.assertEqual(self.apply(planned, *bundle)["state"], "verified")
                live = self.user_files()
                store = os.path.join(self.target, CONTROL, "forward")
                damage(os.path.join(store, "records.sqlite3"))
                lost_why = None
                if record_damaged == "deleted":
                    self.recover()
                    os.unlink(os.path.join(self.target, RECORD))
                    lost_why = (f"{os.path.join(self.target, RECORD)} is absent, but the provider state was written "
                                f"by forward operation op-forward, which leaves the record beside it, and records "
                                f"{JSONC} as written, so the record was lost")
                    refused = self.step("remove", "--target", self.target, code=1)
                    self.assertEqual(refused.err, f"tolo-setup-system: stale: {MISMATCH}; {lost_why}; run "
                                                  f"recover-operation --target {self.target} --json to rebuild it\n")
                elif record_damaged:
                    self.damage("garbage")
                if damage is zeroed and not lost_why:
                    # Nothing says whether an operation was left unfinished.
                    self.assertIn(f"\nPending  a forward operation may not have finished; the forward store {store} "
                                  f"cannot be opened: {cause}; recover-operation --target {self.target} --json moves "
                                  "it aside, keeping it in the backup archive, and forward changes then go on with a "
                                  "new store\n", run("status", "--target", self.target).out)
                answer = self.recover()
                self.assertEqual(answer["state"], "verified")
                self.assertEqual(self.user_files(), live)

                if not record_damaged:
                    refused = self.step("remove", "--target", self.target, code=1)
                    refusal = structured_refusal(JSONC, self.target)
                    self.assertEqual(refused.err, f"tolo-setup-system: unsupported_operation: {refusal}\n")
                    self.assertEqual(run_named_forward_remove(refusal, self.tmp, "op-remove")["state"], "verified")
                else:
                    hosts = [JSONC, new, whole, TOML]
                    replaced = (f"the written-fields record was lost: {lost_why}, and in its place stands" if lost_why
                                else "the damaged written-fields record was moved aside into the backup archive, "
                                     "with any other unreadable records and incomplete captures, and in its place "
                                     "stands")
                    self.assertEqual(answer["detail"], (
                        f"{replaced} a record that no source "
                        "still read whole proves anything in; nothing else in the target was changed; nothing proves "
                        f"what this provider owns in {', '.join(hosts[:-1])} and {hosts[-1]}, so remove and every "
                        "other change that takes a backup refuse while they stand there; "
                        f"{reinstall_road(self.target, 4, bundle)}" +
                        ("" if lost_why else f"; the forward store {store} was left out: {cause}")))
                    kept_off = ("this target has structured contributions that require forward recovery; "
                                f"{JSONC} holds keys a forward install contributed that no record names any more, "
                                "and no backup holds it from before this provider wrote into it; "
                                + reinstall_road(self.target, 1, bundle))
                    self.assertIn(f"\nUnproven {', '.join(hosts[:-1])} and {hosts[-1]}: nothing proves what this "
                                  "provider owns in them, and no backup holds them from before this provider wrote "
                                  f"into them; {reinstall_road(self.target, 4, bundle)}\n",
                                  run("status", "--target", self.target).out)
                    for command in ("remove", "restore"):
                        refused = self.step(command, "--target", self.target, code=1)
                        self.assertEqual(refused.err, f"tolo-setup-system: unsupported_operation: {kept_off}\n")
                    self.assertEqual(self.plan_answer("remove", "--recovery-mode", "forward"), {
                        "state": "refused", "rejected": True, "reason": "stale",
                        "detail": f"{MISMATCH}; {JSONC} holds keys a forward install contributed that no record "
                                  "names any more, so a forward change cannot tell them from the user's; no effect was "
                                  f"made; {reinstall_road(self.target, 1, bundle)}"})
                    self.assertEqual(self.user_files(), live)
                    if edited == "a table added":
                        # A table of the user's after the provider's: the
                        # provider's item is still what its contribution
                        # put there, and the bundle is the one the state
                        # records, so the road takes that item alone out.
                        self.users = {**self.users, TOML: USER_TOML + b'\n[mine]\nx = 1\n'}
                        write(self.target, TOML, live[TOML] + b'\n[mine]\nx = 1\n')
                    elif edited == "the value changed":
                        # The value under the key is not what the provider
                        # wrote there: it is the user's, and the road leaves
                        # that file as it stands, saying so.
                        mine = live[TOML].replace(b'name = "a"', b'name = "mine"')
                        write(self.target, TOML, mine)
                        self.users = {**self.users, TOML: mine}
                    applied = run_named_reinstall_road(kept_off, bundle_file, self.tmp)
                    self.assertEqual([result["state"] for result in applied], ["verified", "verified"])
                    self.assertEqual(applied[0].get("detail", "").startswith(f"leave {TOML} as it stands: "),
                                     edited == "the value changed")
                self.assertEqual(self.user_files(), self.users)
                self.assertEqual(json.loads(read(self.target, new)), {})
                self.assertFalse(self.exists(whole))
                self.assertFalse(self.recover()["recovered"])

    def test_recovery_killed_at_each_sync_point(self):
        """Killed anywhere while it puts the rebuilt record in place, on a
        filesystem that can exchange two names and on one that cannot,
        recovery leaves the damaged record or the rebuilt one, whole, with
        the kept entries it needs beside it; run again, it ends with the
        rebuilt record and the damaged one kept. A damaged record that is a
        directory cannot be linked aside: without the exchange a kill may
        leave its name empty, and the kept entries then prove the record
        lost, so that recovery run again rebuilds it all the same."""
        prepare_kill_loop(self)
        self.made("maintenance only")
        record, kept = read(self.target, RECORD), read(self.target, KEPT)
        live = self.user_files()
        path = os.path.join(self.target, RECORD)
        args = ["recover-operation", "--target", self.target, "--json"]
        installed = os.path.join(self.tmp, "installed")
        shutil.copytree(self.target, installed, symlinks=True)
        for how in ("garbage", "directory"):
            self.reset_target(installed)
            self.damage(how)
            damaged = entry_image(path)
            image = os.path.join(self.tmp, "damaged-" + how)
            shutil.copytree(self.target, image, symlinks=True)
            answers = []
            for env in ({}, NO_EXCHANGE):
                self.reset_target(image)
                points, finished = traced(args, env)
                self.assertEqual(finished.returncode, 0, finished.stderr)
                answers.append(finished.stdout)
                self.assertTrue(points)
                for call, when, line in points:
                    with self.subTest(damage=how, env=env, call=call, when=when, line=line):
                        self.reset_target(image)
                        self.assertTrue(was_killed(killed_run(args, call, when, env)))
                        self.assertEqual(self.user_files(), live)
                        standing = entry_image(path) if os.path.lexists(path) else None
                        allowed = [damaged, entry_image(os.path.join(installed, RECORD))]
                        if how == "directory" and env:
                            allowed.append(None)
                        self.assertIn(standing, allowed)
                        if standing == allowed[1]:
                            self.assertEqual(read(self.target, KEPT), kept)
                        self.assertEqual(self.recover()["state"], "verified")
                        self.assertEqual((read(self.target, RECORD), read(self.target, KEPT)), (record, kept))
                        archive = os.path.join(self.target, ARCHIVE)
                        self.assertIn(damaged, [entry_image(os.path.join(archive, name))
                                                for name in os.listdir(archive)])
            # Without the exchange, the same answer.
            self.assertEqual(answers[0], answers[1])


    def test_recovery_killed_while_it_puts_a_lost_record_back(self):
        """A record lost from under a file the backup path merged its keys
        into, that only the kept entries beside it proved lost: killed at any
        call while recovery puts the rebuilt record in place, with or without
        the exchange of two names, recovery never leaves that proof gone
        with the record still absent. Run again, and then the remove, the
        user's file stands exact."""
        prepare_kill_loop(self)
        users = b'{\n  "theme": "dark"\n}\n'
        write(self.target, SETTINGS, users)
        bundle = make_bundle(self.tmp, {SETTINGS: b'{"model":"m1"}'})
        self.assertEqual(self.apply(self.plan("install", *bundle, operation_id="op-1"), *bundle)["state"], "verified")
        merged = read(self.target, SETTINGS)
        os.unlink(os.path.join(self.target, RECORD))
        image = os.path.join(self.tmp, "lost")
        shutil.copytree(self.target, image, symlinks=True)
        args = ["recover-operation", "--target", self.target, "--json"]
        for env in ({}, NO_EXCHANGE):
            self.reset_target(image)
            points, finished = traced(args, env)
            self.assertEqual(finished.returncode, 0, finished.stderr)
            self.assertTrue(points)
            for call, when, line in points:
                with self.subTest(env=env, call=call, when=when, line=line):
                    self.reset_target(image)
                    self.assertTrue(was_killed(killed_run(args, call, when, env)))
                    self.assertEqual(read(self.target, SETTINGS), merged)
                    self.assertEqual(self.recover()["state"], "verified")
                    self.assertTrue(os.path.isfile(os.path.join(self.target, RECORD)))
                    answer = run("remove", "--target", self.target)
                    self.assertEqual((answer.code, answer.err), (0, ""))
                    self.assertEqual(read(self.target, SETTINGS), merged)

if __name__ == "__main__":
    import unittest

    unittest.main()
