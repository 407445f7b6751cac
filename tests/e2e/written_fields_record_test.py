"""The written-fields record as builds old and new meet it: the record holds
the owned keys alone, what it keeps of the user's stands beside it and counts
only with the record it was written with, the object entries one earlier
build wrote still read; and keys are recorded for JSON files alone, so a
file written whole whose content is a JSON object never blocks a later
change."""

import hashlib
import json
import os
import shutil

from apply_support import (CONTROL, EXPIRES, RELEASE, STATE_FILE, ApplyTest, make_bundle, read, snapshot,
                           structured_refusal, write)
from support import run
import crash_support as c
import software_refused_write_test as refused

SETTINGS = "settings.json"
FIELDS = os.path.join(CONTROL, "written-fields.json")
KEPT = os.path.join(CONTROL, "written-fields-kept.json")
DIGESTS = os.path.join(CONTROL, "written-digests.json")
USERS = b'{\n  "theme": "dark",\n  "model": "mine"\n}\n'
DECLARED = b'{"model":"m1","tabSize":4}'
RECORD = b'{"settings.json":["model","tabSize"]}'


class RecordTest(ApplyTest):
    def setUp(self):
        super().setUp()
        self.step = 0

    def change(self, operation, files=None):
        self.step += 1
        bundle = make_bundle(self.tmp, files, name="bundle-%d.zip" % self.step) if files else []
        answer = self.plan(operation, *bundle, operation_id="op-%d" % self.step)
        result = self.apply(answer, *bundle)
        self.assertEqual(result.get("state"), "verified", result)

    def exists(self, relative):
        return os.path.exists(os.path.join(self.target, relative))


class KeptBesideTheRecordTest(RecordTest):
    def installed(self):
        write(self.target, SETTINGS, USERS)
        self.change("install", {SETTINGS: DECLARED})
        image = os.path.join(self.tmp, "installed")
        shutil.copytree(self.target, image, symlinks=True)
        return image

    def test_the_record_is_keys_alone_and_the_users_value_stands_beside_it(self):
        self.installed()
        self.assertEqual(read(self.target, SETTINGS),
                         b'{\n  "theme": "dark",\n  "model": "m1",\n  "tabSize": 4\n}\n')
        self.assertEqual(read(self.target, FIELDS), RECORD)
        self.assertEqual(json.loads(read(self.target, KEPT)), {
            "record": "sha256:" + hashlib.sha256(RECORD).hexdigest(),
            "kept": {SETTINGS: {"earlier_values": {"model": '"mine"'}, "existed_before": True}}})
        self.change("remove")
        self.assertEqual(read(self.target, SETTINGS), USERS)
        self.assertFalse(self.exists(FIELDS))
        self.assertFalse(self.exists(KEPT))

    def test_kept_values_that_do_not_go_with_the_record_are_not_used(self):
        # A build that knows nothing of the kept values rewrites the record
        # alone, or they are lost: the remove then does what the record alone
        # says, as that build would. The members the provider owns go, the
        # user's earlier value is not guessed back, and the file, which no
        # longer says it was the user's, stays because the user's theme is
        # still in it.
        installed = self.installed()
        for how in ("record rewritten", "kept values gone"):
            with self.subTest(how=how):
                self.reset_target(installed)
                if how == "record rewritten":
                    write(self.target, FIELDS, b'{"settings.json": ["model", "tabSize"]}')
                else:
                    os.unlink(os.path.join(self.target, KEPT))
                self.change("remove")
                self.assertEqual(read(self.target, SETTINGS), b'{\n  "theme": "dark"\n}\n')
                self.assertFalse(self.exists(FIELDS))
                self.assertFalse(self.exists(KEPT))

    def plant(self, name, kind):
        """A directory (holding a file of the user's), a link or a FIFO put
        at `name` in place of what stood there; gives its path."""
        path = os.path.join(self.target, name)
        if os.path.lexists(path):
            os.unlink(path)
        if kind == "directory":
            write(self.target, os.path.join(name, "notes.txt"), b"mine\n")
        elif kind == "link":
            os.symlink(SETTINGS, path)
        else:
            os.mkfifo(path)
        return path

    def refused_until_moved_aside(self, path, refusal, why, status_refuses=False, recovered=None):
        """Every change (and its plan) refuses with `refusal`, each within
        the time limit of a run, and changes nothing; the report answers
        (with the same refusal when `status_refuses`); recovery then moves
        what stands at `path` aside into the backup archive, saying `why`
        (and `recovered`, when given, as its answer's detail)."""
        before = snapshot(self.target)
        status = run("status", "--target", self.target)
        self.assertEqual((status.code, status.err),
                         (1, f"tolo-setup-system: {refusal}\n") if status_refuses else (0, ""))
        for command in (["remove"], ["restore"], ["install", "minimal"]):
            answer = run(*command, "--target", self.target)
            self.assertEqual((answer.code, answer.err), (1, f"tolo-setup-system: {refusal}\n"), command)
        planned = run("plan-operation", "--target", self.target, "--json", "--operation", "restore",
                      "--provider-release-digest", RELEASE, "--operation-id", "op-r", "--expires-at", EXPIRES)
        reason, detail = refusal.split(": ", 1)
        self.assertEqual(json.loads(planned.out), {"state": "refused", "rejected": True, "reason": reason,
                                                   "detail": detail})
        self.assertEqual(snapshot(self.target), before)

        moved_to = os.path.join(self.target, CONTROL, "backups", "incomplete", os.path.basename(path) + "-0")
        self.assertEqual(self.recover(), {
            "state": "verified", "recovered": True,
            "detail": recovered or "entries of the wrong type in place of the provider's own records or their "
                                   "staging names were moved aside, a link without being followed, and kept in the "
                                   "backup archive, with any incomplete captures; nothing else in the target was "
                                   "changed",
            "unreadable_records": [{"path": path, "moved_to": moved_to, "reason": why}]})
        self.assertFalse(os.path.lexists(path))
        self.assertTrue(os.path.lexists(moved_to))

    def test_a_wrong_entry_beside_the_record_is_moved_aside(self):
        """A directory, a link or a FIFO at the kept values' name or at the
        staging name of the record or of the kept values, at the name of
        the digest record or its staging name, or at the name of a change's
        notes of the files it placed: a change refuses before it starts,
        naming recovery, and changes nothing, and no command waits on a
        FIFO; recovery moves the entry aside, kept, and the change then goes
        through. Kept values gone with it leave the record alone, as when
        they are lost."""
        installed = self.installed()
        changed = ("recovery_required: forward configuration request, content or physical target changed; "
                   "recovery requires the original request")
        names = [KEPT, os.path.join(CONTROL, ".written-fields.json.staging"),
                 os.path.join(CONTROL, ".written-fields-kept.json.staging"), DIGESTS,
                 os.path.join(CONTROL, ".written-digests.json.staging"), os.path.join(CONTROL, "journal.placed")]
        for name in names:
            for kind in ("directory", "link", "fifo"):
                with self.subTest(name=name, kind=kind):
                    self.reset_target(installed)
                    path = self.plant(name, kind)
                    why = {"directory": f"{path} is a directory", "fifo": f"{path} is not a regular file",
                           "link": f"{path} is a symbolic link, and the provider's own storage is never reached "
                                   "through one"}[kind]
                    refusal = (f"{changed}; {why}; recover-operation --target {self.target} --json moves it "
                               "aside into the backup archive, and the command can then be run again")
                    self.refused_until_moved_aside(path, refusal, why)
                    self.change("remove")
                    self.assertEqual(read(self.target, SETTINGS),
                                     b'{\n  "theme": "dark"\n}\n' if name == KEPT else USERS)
                    self.assertFalse(self.exists(FIELDS))

    def test_a_directory_or_fifo_in_place_of_the_journal_or_the_state_is_moved_aside(self):
        """Neither holds anything of the provider's, and a FIFO is never
        waited on: every change refuses, naming recovery, which moves it
        aside as it does a link there, and the target is read as if nothing
        stood there. Without its journal the installed target is removed as
        ever; without its state nothing proves what the provider wrote, so
        the remove leaves every byte where it stands."""
        installed = self.installed()
        for name in (os.path.join(CONTROL, "journal.json"), STATE_FILE):
            for kind in ("directory", "fifo"):
                with self.subTest(name=name, kind=kind):
                    self.reset_target(installed)
                    path = self.plant(name, kind)
                    cause = "Is a directory" if kind == "directory" else "not a regular file"
                    if name == STATE_FILE:
                        refusal = (f"provider_unavailable: cannot read {path}: {cause}; recover-operation --target "
                                   f"{self.target} --json moves it aside into the backup archive, and the command "
                                   "can then be run again")
                    else:
                        refusal = (f"recovery_required: a journal exists at {path} but cannot be read: {cause}; run "
                                   f"recover-operation --target {self.target} --json to move it aside")
                    why = f"{path} is a directory" if kind == "directory" else f"{path} is not a regular file"
                    self.refused_until_moved_aside(path, refusal, why, status_refuses=name == STATE_FILE)
                    if name == STATE_FILE:
                        left = snapshot(self.target, skip_backups=True)
                        answer = run("remove", "--target", self.target)
                        self.assertEqual((answer.code, answer.err), (0, ""))
                        self.assertTrue(answer.out.startswith("Nothing to remove"), answer.out)
                        self.assertEqual(snapshot(self.target, skip_backups=True), left)
                    else:
                        self.change("remove")
                        self.assertEqual(read(self.target, SETTINGS), USERS)
                        self.assertFalse(self.exists(FIELDS))

    def test_a_journal_or_state_that_does_not_parse_is_moved_aside(self):
        """Bytes read whole that are no journal, or no provider state, are
        evidence: every change refuses, naming recovery, which keeps them in
        the backup archive and says what stands and the command that goes
        on. Without its journal the installed target is removed as ever;
        without its state the newest backup's restore, run as printed, gives
        the user's file back."""
        installed = self.installed()
        journal = os.path.join(self.target, CONTROL, "journal.json")
        state = os.path.join(self.target, STATE_FILE)
        whole = read(self.target, STATE_FILE)
        shapes = {"empty": b"", "truncated": whole[:len(whole) // 2], "garbage": b"\x00garbage\n", "array": b"[]",
                  "object": b"{}"}
        again = (f"; recover-operation --target {self.target} --json moves it aside into the backup archive, and "
                 "the command can then be run again")
        kept = "and kept in the backup archive, with any incomplete captures; nothing else in the target was changed"
        for path in (journal, state):
            for shape, data in shapes.items():
                with self.subTest(name=os.path.basename(path), shape=shape):
                    self.reset_target(installed)
                    with open(path, "wb") as f:
                        f.write(data)
                    if path == journal:
                        why = f"a journal exists at {path} but does not parse"
                        self.refused_until_moved_aside(path, f"recovery_required: {why}{again}", why,
                                                       recovered=f"the journal did not parse and was moved aside {kept}")
                        self.change("remove")
                        self.assertEqual(read(self.target, SETTINGS), USERS)
                        continue
                    why = f"{path} {'declares no state_schema' if shape in ('array', 'object') else 'does not parse as JSON'}"
                    restore = ["restore", "--target", self.target, "--backup", "slot-000000000001"]
                    self.refused_until_moved_aside(
                        path, f"provider_unavailable: {why}{again}", why, status_refuses=True,
                        recovered=f"the provider state file did not parse and was moved aside {kept}; with no provider "
                               "state, the files it recorded stand as they are, and no longer count as this "
                               "provider's; slot-000000000001, the newest backup, was captured before install op-1; "
                               f"{' '.join(restore)} puts back what it captured")
                    answer = run(*restore)
                    self.assertEqual((answer.code, answer.err), (0, ""), answer.out)
                    self.assertEqual(read(self.target, SETTINGS), USERS)

    def stopped_replace(self):
        """The installed target with a replace stopped at its first rename
        that leaves its journal prepared and a file of the change in place;
        gives the target as it stood before the replace."""
        self.installed()
        before = snapshot(self.target, skip_backups=True)
        files = make_bundle(self.tmp, {SETTINGS: b'{"model":"m2","tabSize":8}', "AGENTS.md": b"# setup\n"},
                            name="second.zip")
        answer = self.plan("replace", *files, operation_id="op-2")
        journal = os.path.join(self.target, CONTROL, "journal.json")
        image = os.path.join(self.tmp, "image")
        shutil.copytree(self.target, image, symlinks=True)
        for when in range(1, 20):
            killed = c.killed_run(self.apply_args(answer, *files), "rename,renameat,renameat2", when)
            self.assertTrue(c.was_killed(killed), killed.stdout)
            if os.path.exists(journal) and json.loads(read(self.target, journal))["phase"] == "prepared" and \
                    self.exists("AGENTS.md"):
                return before
            self.reset_target(image)
        self.fail("no kill left a prepared journal over a changed target")

    def test_a_damaged_journal_of_a_change_not_made_names_its_backup(self):
        """A change stopped after its journal was written, whose journal was
        then damaged: the journal no longer says what the change did, but the
        state does not record it as made, so recovery names the restore of
        the slot captured before it; run as printed, it gives back what the
        slot captured."""
        before = self.stopped_replace()
        with open(os.path.join(self.target, CONTROL, "journal.json"), "wb") as f:
            f.write(b"garbage")
        restore = ["restore", "--target", self.target, "--backup", "slot-000000000002"]
        self.assertEqual(self.recover()["detail"],
                         "the journal did not parse and was moved aside and kept in the backup archive, with any "
                         "incomplete captures; nothing else in the target was changed; slot-000000000002 was "
                         "captured before replace op-2, which the provider state does not record as made; "
                         f"{' '.join(restore)} puts back what it captured")
        restored = run(*restore)
        self.assertEqual((restored.code, restored.err), (0, ""), restored.out)
        # What the slot held is back, the user's value under the provider's
        # key with it. A file the change made where none stood is named by
        # no record once its journal is gone, and stands as the change left it.
        self.assertEqual(read(self.target, SETTINGS), before[SETTINGS][2])
        self.assertEqual(self.state()["backup_ref"], "slot-000000000003")

    def test_a_wrong_entry_at_the_record_under_a_stopped_change_is_moved_aside(self):
        """The record a stopped change's put-back writes over: a directory
        there (holding a file of the user's) is moved aside, kept, and the
        change is put back whole, instead of every recovery failing on it."""
        before = self.stopped_replace()
        path = self.plant(FIELDS, "directory")
        answer = self.recover()
        self.assertEqual((answer["phase"], answer["restored_from"]), ("prepared", "slot-000000000002"), answer)
        moved_to = os.path.join(self.target, CONTROL, "backups", "incomplete", "written-fields.json-0")
        self.assertEqual(answer["unreadable_records"],
                         [{"path": path, "moved_to": moved_to, "reason": f"{path} is a directory"}])
        self.assertEqual(read(moved_to, "notes.txt"), b"mine\n")
        self.assertEqual(snapshot(self.target, skip_backups=True), before)

    def test_a_record_of_the_earlier_object_form_still_reads(self):
        # One earlier build wrote an entry that kept more as an object inside
        # the record. Such a target is still removed, with the user's bytes
        # given back, and a change writes the record in its two files again.
        installed = self.installed()
        earlier = json.dumps({SETTINGS: {"keys": ["model", "tabSize"], "earlier_values": {"model": '"mine"'},
                                         "existed_before": True}}, separators=(",", ":")).encode()
        for then in ("remove", "replace"):
            with self.subTest(then=then):
                self.reset_target(installed)
                os.unlink(os.path.join(self.target, KEPT))
                write(self.target, FIELDS, earlier)
                if then == "remove":
                    self.change("remove")
                    self.assertEqual(read(self.target, SETTINGS), USERS)
                    self.assertFalse(self.exists(FIELDS))
                else:
                    self.change("replace", {SETTINGS: b'{"model":"m2"}'})
                    self.assertEqual(read(self.target, FIELDS), b'{"settings.json":["model"]}')
                    self.assertEqual(json.loads(read(self.target, KEPT))["kept"],
                                     {SETTINGS: {"earlier_values": {"model": '"mine"'}, "existed_before": True}})
                    self.change("remove")
                    self.assertEqual(read(self.target, SETTINGS), USERS)
                self.assertFalse(self.exists(KEPT))


class UnreadableRecordTest(RecordTest):
    """The provider's records left without their owner's read permission,
    met by that owner: every answer names the record, its mode and the
    permission to give back, then the command; nothing changes until then,
    and once it is given back the remove goes through."""

    run_program = refused.RefusedWrites.run_program
    become_unprivileged_owner = refused.RefusedWrites.become_unprivileged_owner

    def test_a_record_its_owner_cannot_read_names_the_permission(self):
        self.as_owner = []
        write(self.target, SETTINGS, USERS)
        self.become_unprivileged_owner()
        answer = self.run_program("install", "baseline", "--target", self.target)
        self.assertEqual((answer.code, answer.err), (0, ""))
        image = os.path.join(self.tmp, "installed")
        shutil.copytree(self.target, image, symlinks=True)
        slot = os.path.join(CONTROL, "backups", "slot-000000000001", "slot.json")
        # (record, what recovery answers: the refusal, else nothing to resolve)
        rows = [(STATE_FILE, True), (FIELDS, True), (KEPT, False), (DIGESTS, False), (slot, True)]
        for relative, recovery_refuses in rows:
            with self.subTest(record=relative):
                self.reset_target(image)
                if self.as_owner:
                    for directory, names, files in os.walk(self.target):
                        for name in [directory, *(os.path.join(directory, f) for f in names + files)]:
                            os.chown(name, refused.OWNER, refused.OWNER, follow_symlinks=False)
                path = os.path.join(self.target, relative)
                os.chmod(path, 0)
                before = snapshot(self.target, skip_backups=True)
                named = (f"cannot read {path}; {path} has mode 0000, which gives its owner no read permission: "
                         "Permission denied; give its owner read permission back")
                removed = self.run_program("remove", "--target", self.target)
                self.assertEqual(removed.code, 1)
                self.assertIn(named, removed.err)
                recovered = self.run_program("recover-operation", "--target", self.target, "--json")
                if recovery_refuses:
                    self.assertIn(named.split("; give")[0], json.loads(recovered.out)["detail"])
                    self.assertIn("give its owner read permission back", json.loads(recovered.out)["detail"])
                else:
                    self.assertEqual(json.loads(recovered.out)["recovered"], False)
                self.assertEqual(snapshot(self.target, skip_backups=True), before)
                os.chmod(path, 0o600)
                removed = self.run_program("remove", "--target", self.target)
                self.assertEqual((removed.code, removed.err), (0, ""))
                self.assertEqual(read(self.target, SETTINGS), USERS)


class OnlyJsonFilesHaveKeysTest(RecordTest):
    FILES = {"prompts/x.md": b'{"a":1}', "themes/t.json": b'{"b":2}', SETTINGS: b'{"model":"m1"}'}

    def test_a_file_written_whole_is_not_recorded_and_never_blocks(self):
        self.change("install", self.FILES)
        self.assertEqual(read(self.target, FIELDS), b'{"settings.json":["model"],"themes/t.json":["b"]}')
        self.change("replace", {**self.FILES, "prompts/x.md": b'{"a":2}'})
        self.assertEqual(read(self.target, "prompts/x.md"), b'{"a":2}')
        self.change("remove")
        self.assertFalse(self.exists("prompts/x.md"))
        self.assertFalse(self.exists(FIELDS))

    def test_an_entry_an_earlier_build_made_for_such_a_file_does_not_block(self):
        # An earlier build recorded the members of any declared file whose
        # content was a JSON object. Such an entry says nothing a change of
        # this build acts on: it plans and applies, and the entry goes with
        # the first change that writes or withdraws its file. A file with a
        # contribution format other than JSON still refuses.
        self.change("install", self.FILES)
        image = os.path.join(self.tmp, "installed")
        shutil.copytree(self.target, image, symlinks=True)
        write(self.target, FIELDS, b'{"prompts/x.md":["a"],"settings.json":["model"],"themes/t.json":["b"]}')
        self.change("replace", {**self.FILES, "prompts/x.md": b'{"a":2}'})
        self.assertEqual(read(self.target, FIELDS), b'{"settings.json":["model"],"themes/t.json":["b"]}')

        self.reset_target(image)
        write(self.target, FIELDS, b'{"prompts/x.md":["a"],"settings.json":["model"],"themes/t.json":["b"]}')
        self.change("remove")
        self.assertFalse(self.exists("prompts/x.md"))
        self.assertFalse(self.exists(FIELDS))

        self.reset_target(image)
        write(self.target, FIELDS, b'{"settings.json":["model"],"themes/t.toml":["b"]}')
        refused = run("plan-operation", "--target", self.target, "--json", "--operation", "remove",
                      "--provider-release-digest", RELEASE, "--operation-id", "op-refused", "--expires-at", EXPIRES)
        self.assertEqual(json.loads(refused.out), {
            "state": "refused", "rejected": True, "reason": "unsupported_operation",
            "detail": structured_refusal("themes/t.toml", self.target)})


class DamagedRecordTest(RecordTest):
    """A target changed only by maintenance installs whose record was then
    damaged: every change names the record and the way out, recover-operation
    moves it aside, keeps it and puts the rebuilt record in its place, and
    restore then brings the target back with a sound record, after which
    install works again."""

    AGENTS = b"# mine\n"

    def everything(self):
        """The target, its pool included; the lock's holder line is not compared."""
        return snapshot(self.target, skip_backups=True), snapshot(os.path.join(self.target, CONTROL, "backups"))

    def damage(self, how):
        if how == "garbage":
            write(self.target, FIELDS, b"garbage\n")
        elif how == "empty":
            write(self.target, FIELDS, b"")
        else:  # a directory, holding a file of the user's
            os.unlink(os.path.join(self.target, FIELDS))
            write(self.target, os.path.join(FIELDS, "notes.txt"), b"mine\n")

    def test_a_damaged_record_names_itself_and_the_way_back(self):
        write(self.target, SETTINGS, USERS)
        write(self.target, "AGENTS.md", self.AGENTS)
        original = snapshot(self.target)
        for setup in ("baseline", "minimal"):
            self.assertEqual(run("install", setup, "--target", self.target).err, "")
        image = os.path.join(self.tmp, "installed")
        shutil.copytree(self.target, image, symlinks=True)
        record = os.path.join(self.target, FIELDS)
        stale = "stale: forward configuration requires the original bound plan and unchanged owned state"
        changed = ("recovery_required: forward configuration request, content or physical target changed; "
                   "recovery requires the original request")
        rows = [  # damage, the refusal's first words, why
            ("garbage", stale, f"{record} does not parse as the written-fields record"),
            ("empty", stale, f"{record} is empty"),
            ("directory", changed, f"{record} is a directory"),
        ]
        commands = [["restore"], ["restore", "--backup", "slot-000000000001"], ["install", "minimal"], ["remove"]]
        for how, first, why in rows:
            with self.subTest(how):
                self.reset_target(image)
                self.damage(how)
                damaged = self.everything()
                refusal = (f"{first}; {why}; run recover-operation --target {self.target} --json to move it aside, "
                           f"then restore --target {self.target}")
                reason, detail = refusal.split(": ", 1)
                for command in commands:
                    answer = run(*command, "--target", self.target)
                    self.assertEqual((answer.code, answer.out, answer.err),
                                     (1, "", f"tolo-setup-system: {refusal}\n"), command)
                planned = run("plan-operation", "--target", self.target, "--json", "--operation", "restore",
                              "--provider-release-digest", RELEASE, "--operation-id", "op-r", "--expires-at", EXPIRES)
                self.assertEqual(json.loads(planned.out), {"state": "refused", "rejected": True, "reason": reason,
                                                           "detail": detail})
                self.assertEqual(self.everything(), damaged)

                kept = os.path.join(self.target, CONTROL, "backups", "incomplete", "written-fields.json-0")
                self.assertEqual(self.recover(), {
                    "state": "verified", "recovered": True,
                    "detail": "the damaged written-fields record was moved aside into the backup archive, with any "
                              "other unreadable records and incomplete captures, and in its place stands the record "
                              "rebuilt from the files setup minimal declares and written-fields-kept.json; nothing "
                              "else in the target was changed",
                    "unreadable_records": [{"path": record, "moved_to": kept, "reason": why}]})
                if how == "directory":
                    self.assertEqual(snapshot(kept), {"notes.txt": ("file", 0o644, b"mine\n")})
                else:
                    with open(kept, "rb") as f:
                        self.assertEqual(f.read(), damaged[0][FIELDS][2])

                # The most recent slot holds the record as the baseline left it.
                self.assertEqual(run("restore", "--target", self.target).code, 0)
                self.assertEqual(read(self.target, FIELDS),
                                 b'{"settings.json":["enableSkillCommands","defaultProjectTrust"]}')
                self.assertEqual(run("install", "minimal", "--target", self.target).err, "")
                self.assertEqual(run("restore", "--backup", "slot-000000000001", "--target", self.target).err, "")
                # The user's own bytes, as they were before the first install.
                now = snapshot(self.target)
                self.assertEqual({k: v for k, v in now.items() if not k.startswith((CONTROL, STATE_FILE))}, original)
                self.assertFalse(self.exists(FIELDS))


if __name__ == "__main__":
    import unittest

    unittest.main()
