"""apply-operation and recover-operation as a caller meets them: the exact
answer and the files an apply leaves, the gate's and admission's refusals
with no effect, the user's own files kept by remove and restore, and
recovery of every journal an interrupted apply can leave. Digests are
computed here, apart from the program."""

import fcntl
import hashlib
import json
import os
import shutil
import stat

import bundlegen as g
from apply_support import (CONTROL, EXPIRES, REGION, RELEASE, STATE_FILE, ApplyTest, info, make_bundle, plan_digest,
                           read, snapshot, write)
from support import run
from tree_digests import target_identity

EMPTY = "sha256:" + hashlib.sha256(b"").hexdigest()
PASSPORT = "01JBUNDLEPASSPORT0000000000"
NAMESPACES = ["AGENTS.md", "SYSTEM.md", "APPEND_SYSTEM.md", "settings.json", "skills", "extensions", "prompts", "themes"]
SETUP = {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "settings.json": b'{"model":"m1"}',
         "skills/demo/SKILL.md": b"# demo\n", "skills/demo/run.sh": b"#!/bin/sh\necho hi\n"}
WRITTEN = sorted(SETUP)
RESULT_MEMBERS = ["state", "operation", "plan_digest", "expected_target_digest", "target_identity_digest",
                  "backup_ref", "setup_id"]


def slot(n):
    return "slot-%012d" % n


def slot_moved_aside(ref, moved_to, why):
    """recover-operation's answer once it has moved an unreadable slot aside."""
    return {"state": "verified", "recovered": True,
            "detail": "backup slots whose record cannot be read were moved aside with everything in them and kept "
                      "in the backup archive, with any incomplete captures; the target was not changed",
            "unreadable_backups": [{"backup_ref": ref, "moved_to": moved_to, "reason": why}]}


class InstalledTest(ApplyTest):
    """A home with the user's own files, and helpers to install a setup."""

    def setUp(self):
        super().setUp()
        write(self.target, "settings.json", '{"theme":"dark"}', mode=0o600)
        write(self.target, "skills/mine/notes.md", "mine\n")
        write(self.target, "auth.json", "{}", mode=0o600)

    def bundle(self, files=SETUP, name="bundle.zip"):
        return make_bundle(self.tmp, files, modes={"skills/demo/run.sh": 0o755}, name=name)

    def install(self, operation_id="op-1"):
        bundle = self.bundle()
        answer = self.plan("install", *bundle, operation_id=operation_id)
        return answer, self.apply(answer, *bundle)

    def pool(self, *rel):
        return os.path.join(self.target, CONTROL, "backups", *rel)

    def refused(self, args, reason, detail):
        result = run(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), {"state": "refused", "rejected": True, "reason": reason,
                                                  "detail": detail})


class InstallApply(InstalledTest):
    def test_answer_state_slot_and_files(self):
        answer, result = self.install()
        identity = target_identity(self.target, WRITTEN)
        self.assertEqual(list(result), RESULT_MEMBERS)
        self.assertEqual(result, {"state": "verified", "operation": "install", "plan_digest": answer["plan_digest"],
                                  "expected_target_digest": EMPTY, "target_identity_digest": identity,
                                  "backup_ref": slot(1), "setup_id": PASSPORT})

        state_bytes = read(self.target, STATE_FILE)
        state = json.loads(state_bytes)
        self.assertEqual(state_bytes, g.canonical(state))
        self.assertEqual(
            {k: state[k] for k in ("state_schema", "provider_id", "canonical_target", "operation_id",
                                   "provider_plan_digest", "target_precondition_digest", "target_identity_digest",
                                   "backup_ref", "written_paths", "native_ownership", "setup_stable_id",
                                   "component_refs", "bundle_digest", "drift_state")},
            {"state_schema": 4, "provider_id": "tolo-setup-system", "canonical_target": self.target,
             "operation_id": "op-1", "provider_plan_digest": answer["plan_digest"],
             "target_precondition_digest": EMPTY, "target_identity_digest": identity, "backup_ref": slot(1),
             "written_paths": WRITTEN, "native_ownership": NAMESPACES, "setup_stable_id": PASSPORT,
             "component_refs": ["demo-skill"], "bundle_digest": answer["bundle_digest"], "drift_state": "clean"})

        # The slot holds what the install overwrote: the user's settings, mode kept.
        record_bytes = read(self.pool(slot(1)), "slot.json")
        self.assertEqual(record_bytes, g.canonical({
            "backup_ref": slot(1), "operation": "install", "operation_id": "op-1", "previous_written_fields": {},
            "previous_written_paths": [],
            "schema_version": 1, "setup_definition_digest": None, "setup_id": None, "target_identity_digest": EMPTY}))
        payload = snapshot(self.pool(slot(1), "payload"))
        self.assertEqual(payload, {"settings.json": ("file", 0o600, b'{"theme":"dark"}')})

        files = snapshot(self.target, skip_backups=True)
        # The user's file merged into keeps the user's mode.
        self.assertEqual(files["settings.json"], ("file", 0o600, b'{"theme":"dark","model":"m1"}'))
        self.assertEqual(files["skills/demo/run.sh"], ("file", 0o755, SETUP["skills/demo/run.sh"]))
        self.assertEqual(files["AGENTS.md"], ("file", 0o644, SETUP["AGENTS.md"]))
        self.assertEqual(files["skills/mine/notes.md"], ("file", 0o644, b"mine\n"))
        self.assertEqual(read(self.target, CONTROL + "/target.lock"), b"tolo-setup-system op-1")
        # The record holds the keys alone, as every build reads it; that the
        # file was the user's stands beside it, for the record of those bytes.
        self.assertEqual(read(self.target, CONTROL + "/written-fields.json"), b'{"settings.json":["model"]}')
        self.assertEqual(read(self.target, CONTROL + "/written-fields-kept.json"),
                         b'{"record":"sha256:' + hashlib.sha256(b'{"settings.json":["model"]}').hexdigest().encode() +
                         b'","kept":{"settings.json":{"existed_before":true}}}')
        self.assertFalse(os.path.exists(os.path.join(self.target, CONTROL, "journal.json")))

    def test_stale_target_and_replayed_plan(self):
        first, _ = self.install()
        replace_bundle = self.bundle({"skills/demo/SKILL.md": b"# demo 2\n"}, name="replace.zip")
        replace = self.plan("replace", *replace_bundle, operation_id="op-2")
        write(self.target, "skills/demo/SKILL.md", "# edited by hand\n")
        before = snapshot(self.target, skip_backups=True)
        stale = ("the target changed after the lock was taken; no effect was made; %s no longer has the identity "
                 "this plan was made against: the files this provider recorded writing there, or its record of them, "
                 "changed since it was planned; plan the operation again against the target as it stands, and apply "
                 "that plan" % self.target)
        self.refused(self.apply_args(replace, *replace_bundle), "stale", stale)
        self.refused(self.apply_args(first, *self.bundle()), "stale", stale)
        self.assertEqual(snapshot(self.target, skip_backups=True), before)
        self.assertEqual(sorted(os.listdir(self.pool())), [slot(1)])
        # Planned again as named, the replace goes, keeping the hand edit in
        # its backup.
        again = self.plan("replace", *replace_bundle, operation_id="op-3")
        self.assertEqual(self.apply(again, *replace_bundle)["state"], "verified")
        self.assertEqual(read(self.target, "skills/demo/SKILL.md"), b"# demo 2\n")
        self.assertEqual(read(self.pool(), slot(2) + "/payload/skills/demo/SKILL.md"), b"# edited by hand\n")

    def test_every_operation_answers_verified(self):
        self.install()
        bundle = self.bundle({"skills/demo/SKILL.md": b"# demo 2\n"}, name="replace.zip")
        cases = [  # operation, plan flags, apply flags, setup_id after, check of the effect
            ("backup", [], [], PASSPORT, lambda: self.assertEqual(self.state()["written_paths"], WRITTEN)),
            ("replace", bundle, bundle, PASSPORT,
             lambda: self.assertEqual(read(self.target, "skills/demo/SKILL.md"), b"# demo 2\n")),
            ("patch_instruction_region", ["--instruction-section", ":::begin-qarn\nbe brief\n:::end-qarn\n"], [],
             PASSPORT, lambda: self.assertIn(b"be brief", read(self.target, "AGENTS.md"))),
            # Nothing but the region was left, so detaching it removes the file.
            ("detach_instruction_region", [], [], PASSPORT,
             lambda: self.assertFalse(os.path.exists(os.path.join(self.target, "AGENTS.md")))),
            ("restore", ["--backup-ref", slot(2)], [], PASSPORT,
             lambda: self.assertEqual(read(self.target, "skills/demo/SKILL.md"), b"# demo\n")),
            ("reset", [], [], None, lambda: self.assertFalse(os.path.exists(os.path.join(self.target, "skills")))),
        ]
        for number, (operation, plan_flags, apply_flags, setup_id, check) in enumerate(cases, start=2):
            with self.subTest(operation=operation):
                answer = self.plan(operation, *plan_flags, operation_id="op-%d" % number)
                result = self.apply(answer, *apply_flags)
                self.assertEqual(list(result), RESULT_MEMBERS)
                written = self.state()["written_paths"]
                self.assertEqual(result, {"state": "verified", "operation": operation,
                                          "plan_digest": answer["plan_digest"],
                                          "expected_target_digest": answer["expected_target_digest"],
                                          "target_identity_digest": target_identity(self.target, written),
                                          "backup_ref": slot(number), "setup_id": setup_id})
                check()
        # The restore source held for the restore was released again.
        self.assertFalse(os.path.exists(self.pool(slot(2), "HELD")))


class GateRefusals(InstalledTest):
    def test_plan_file_and_digest_refusals(self):
        answer = self.plan("backup")
        plan = answer["plan"]
        good = json.dumps(plan)
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        deep = "[" * 129 + "]" * 129
        cases = [  # name, plan file text (None: no file), reason, detail
            ("missing", None, "provider_unavailable",
             "the approved plan at {path} cannot be read: No such file or directory"),
            ("fifo", fifo, "provider_unavailable", "the approved plan at {path} cannot be read: it is not a regular file"),
            ("too large", " " * (8 << 20) + good, "provider_unavailable",
             "the approved plan at {path} cannot be read: it is larger than 8388608 bytes"),
            ("not JSON", "{", "provider_unavailable", "the approved plan is not JSON: "),
            ("duplicate member", good[:-1] + ', "operation": "backup"}', "provider_unavailable",
             "the approved plan is not JSON: "),
            ("too deep", deep, "provider_unavailable", "the approved plan is not JSON: "),
            ("envelope", json.dumps(answer), "digest_mismatch",
             "the approved plan artifact has another digest; no effect was made"),
        ]
        before = snapshot(self.target)
        for name, text, reason, detail in cases:
            with self.subTest(name):
                path = text if text == fifo else os.path.join(self.tmp, "plan-case.json")
                if os.path.exists(path) and path != fifo:
                    os.remove(path)
                if text is not None and text != fifo:
                    with open(path, "w") as f:
                        f.write(text)
                result = run("apply-operation", "--target", self.target, "--json", "--plan", path, "--plan-digest",
                             answer["plan_digest"], "--provider-release-digest", RELEASE)
                refusal = json.loads(result.out)
                self.assertEqual((refusal["reason"], result.code), (reason, 0))
                self.assertTrue(refusal["detail"].startswith(detail.format(path=path)), refusal["detail"])
        self.assertEqual(snapshot(self.target), before)

        # Whitespace and member order do not change what was approved.
        reordered = os.path.join(self.tmp, "reordered.json")
        with open(reordered, "w") as f:
            json.dump(dict(reversed(list(plan.items()))), f, indent=3)
        result = run("apply-operation", "--target", self.target, "--json", "--plan", reordered, "--plan-digest",
                     answer["plan_digest"], "--provider-release-digest", RELEASE)
        self.assertEqual(json.loads(result.out)["state"], "verified")

    def test_branch_refusals(self):
        install = self.plan("install", *self.bundle())
        forward = dict(install["plan"], recovery_mode=None)
        software = dict(install["plan"], operation="software_install")
        unknown = dict(install["plan"], operation="juggle")

        names = iter(range(100))

        def args(plan, *extra):
            path = self.save_plan(plan, "branch-%d.json" % next(names))
            return ["apply-operation", "--target", self.target, "--json", "--plan", path, "--plan-digest",
                    plan_digest(plan), "--provider-release-digest", RELEASE, *extra]

        unsupported = "unsupported_operation"
        cases = [
            (args(forward, "--prefix", "/opt/x"), unsupported, "forward configuration takes no software artifacts or prefix"),
            (args(forward), "stale", "forward configuration requires the original bound plan and unchanged owned state; "
             "the plan's recovery_mode is not forward"),
            (args(install["plan"], "--prepare"), unsupported, "preparation requires explicit forward configuration"),
            (args(software, *self.bundle()), unsupported, "software operations take no configuration bundle"),
            (args(software), "stale", "the software plan does not match this provider, release, target, scope or "
             "platform; no software effect was made"),
            (args(install["plan"], "--cancel"), unsupported,
             "cancellation requires an forward configuration, software update or removal plan; the install plan "
             f"{install['plan_digest']} takes a backup before its change, so it is never cancelled: no apply of it is "
             "unfinished here, nor is it the last change applied: a plan never applied changes nothing, and backups "
             f"--target {self.target} lists the backups taken before each change, which restore --backup <ref> "
             f"--target {self.target} puts back; this cancel changed nothing"),
            (args(unknown), unsupported, '"juggle" is not an operation this protocol defines'),
            (args([1]), "provider_unavailable", "the plan artifact has no operation"),
        ]
        before = snapshot(self.target)
        for arguments, reason, detail in cases:
            with self.subTest(detail):
                self.refused(arguments, reason, detail)
        self.assertEqual(snapshot(self.target), before)


class AdmissionAtApply(InstalledTest):
    def test_admission_refusals_change_nothing(self):
        bundle = self.bundle()
        install = self.plan("install", *bundle)
        expired = self.plan("backup", expires="2001-02-03T04:05:06.000Z")
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        mismatch = "forward configuration requires the original bound plan and unchanged owned state"
        cases = [
            (self.apply_args(expired, name="expired.json"), "stale", "this plan expired before it was applied; no effect was made"),
            (self.apply_args(install, name="install.json"), "unsupported_bundle_format", "install arrives as a bundle, and none was named"),
            (self.apply_args(install, *bundle, "--prefix", "/opt/p", name="install.json"), "unsupported_operation",
             "install configures a target and installs no program, so --prefix /opt/p means nothing to it"),
            ([a if a != RELEASE else "sha256:" + "8" * 64 for a in self.apply_args(install, *bundle, name="install.json")], "stale",
             mismatch + "; the plan's provider_release_digest differs from this apply's"),
            ([a if a != self.target else other for a in self.apply_args(install, *bundle, name="install.json")], "stale",
             mismatch + "; the plan's canonical_target differs from this apply's"),
        ]
        before = snapshot(self.tmp)
        for arguments, reason, detail in cases:
            with self.subTest(detail):
                self.refused(arguments, reason, detail)
        self.assertEqual(snapshot(self.tmp), before)


class UserFilesKept(InstalledTest):
    def setUp(self):
        super().setUp()
        self.pristine = os.path.join(self.tmp, "pristine")
        shutil.copytree(self.target, self.pristine, symlinks=True)

    def test_remove_withdraws_only_what_was_recorded(self):
        self.install()
        write(self.target, "skills/mine/later.md", "added after the install\n")
        settings = json.loads(read(self.target, "settings.json"))
        settings["font"] = "mono"
        write(self.target, "settings.json", json.dumps(settings))
        result = self.apply(self.plan("remove", operation_id="op-2"))
        self.assertEqual(result["target_identity_digest"], EMPTY)
        self.assertEqual(json.loads(read(self.target, "settings.json")), {"theme": "dark", "font": "mono"})
        self.assertFalse(os.path.exists(os.path.join(self.target, "skills/demo/SKILL.md")))
        self.assertEqual(read(self.target, "skills/mine/later.md"), b"added after the install\n")
        self.assertEqual(read(self.target, "skills/mine/notes.md"), b"mine\n")
        self.assertEqual(read(self.target, "auth.json"), b"{}")
        self.assertEqual(self.state()["written_paths"], [])

    def test_restore_keeps_files_the_slot_does_not_name(self):
        self.install()
        write(self.target, "skills/demo/SKILL.md", "# edited\n")
        self.apply(self.plan("backup", operation_id="op-2"))  # slot 2 holds the edited setup
        write(self.target, "skills/mine/later.md", "added after the backup\n")
        write(self.target, "prompts/mine.md", "my prompt\n")
        self.apply(self.plan("remove", operation_id="op-3"))
        result = self.apply(self.plan("restore", "--backup-ref", slot(2), operation_id="op-4"))
        self.assertEqual(result["backup_ref"], slot(4))
        self.assertEqual(read(self.target, "skills/demo/SKILL.md"), b"# edited\n")
        self.assertEqual(os.stat(os.path.join(self.target, "skills/demo/run.sh")).st_mode & 0o777, 0o755)
        self.assertEqual(read(self.target, "skills/mine/later.md"), b"added after the backup\n")
        self.assertEqual(read(self.target, "prompts/mine.md"), b"my prompt\n")
        self.assertEqual(self.state()["written_paths"], WRITTEN)


    def test_restore_to_before_an_install_hands_the_settings_back(self):
        # From an owned-path slot and from a native one alike, the provider's
        # records go back to what they were before the install: nothing
        # written, no keys owned. The user's settings are theirs again.
        for native in (False, True):
            with self.subTest(native=native):
                self.reset_target(self.pristine)
                bundle = self.bundle()
                flags = ["--capture-mode", "complete_native"] if native else []
                self.apply(self.plan("install", *bundle, *flags), *bundle)
                restore = self.plan("restore", "--backup-ref", slot(1), operation_id="op-2")
                self.assertEqual("native_capture" in restore["plan"], native)
                self.apply(restore)
                self.assertEqual(read(self.target, "settings.json"), b'{"theme":"dark"}')
                self.assertEqual(self.state()["written_paths"], [])
                self.assertFalse(os.path.exists(os.path.join(self.target, CONTROL, "written-fields.json")))


class RestoreBinding(InstalledTest):
    def test_restore_applies_exactly_the_approved_slot(self):
        self.install()
        restore = self.plan("restore", "--backup-ref", slot(1), operation_id="op-2")
        plan = restore["plan"]
        # The digest the restore produces, computed here over the slot's
        # payload: the user's settings as they were before the install.
        self.assertEqual(plan["restore_target_digest"],
                         target_identity(self.pool(slot(1), "payload"), ["settings.json"]))
        before = snapshot(self.target, skip_backups=True)

        names = iter(range(100))

        def bent(**members):
            changed = {k: v for k, v in dict(plan, **members).items() if v is not ...}
            path = self.save_plan(changed, "bent-%d.json" % next(names))
            return ["apply-operation", "--target", self.target, "--json", "--plan", path, "--plan-digest",
                    plan_digest(changed), "--provider-release-digest", RELEASE]

        missing = "the plan artifact has no %s"
        cases = [  # a caller's own plan with the digest recomputed
            (bent(backup_ref=..., restore_target_digest=...), missing % "backup_ref"),
            (bent(backup_ref=None), missing % "backup_ref"),
            (bent(restore_target_digest=...), missing % "restore_target_digest"),
            (bent(restore_target_digest=None), missing % "restore_target_digest"),
        ]
        for arguments, detail in cases:
            with self.subTest(detail):
                self.refused(arguments, "provider_unavailable", detail)

        # The slot edited after the plan was approved is not restored as it
        # now is.
        write(self.pool(slot(1), "payload"), "settings.json", '{"theme":"light"}')
        self.refused(self.apply_args(restore), "stale", "backup %s changed after planning; no effect was made" % slot(1))
        self.assertEqual(snapshot(self.target, skip_backups=True), before)
        self.assertEqual(sorted(os.listdir(self.pool())), [slot(1)])

        # Put back as it was approved, it restores.
        write(self.pool(slot(1), "payload"), "settings.json", '{"theme":"dark"}', mode=0o600)
        self.assertEqual(self.apply(restore)["backup_ref"], slot(2))
        self.assertEqual(read(self.target, "settings.json"), b'{"theme":"dark"}')


class Recovery(InstalledTest):
    def journal(self, **members):
        record = {"schema_version": 1, "phase": "prepared", "operation_id": "op-1", "operation": "install",
                  "plan_digest": "sha256:" + "1" * 64, "target_precondition_digest": EMPTY, "backup_ref": slot(1)}
        record.update(members)
        write(os.path.join(self.target, CONTROL), "journal.json", g.canonical(record))

    def refused_recovery(self, reason, detail):
        before = snapshot(self.target)
        self.refused(["recover-operation", "--target", self.target, "--json"], reason, detail)
        self.assertEqual(snapshot(self.target), before, "a refused recovery changed the target or its journal")

    def test_nothing_to_resolve_and_incomplete_captures(self):
        self.assertEqual(self.recover(), {"state": "verified", "recovered": False,
                                          "detail": "no journal is published; there is nothing to resolve"})
        for rel in (CONTROL, CONTROL + "/backups"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.target, rel)).st_mode), 0o700)
        for n in (1, 2):
            write(self.pool(slot(n), "payload"), "settings.json", "{}")
        self.assertEqual(self.recover(), {
            "state": "verified", "recovered": True,
            "detail": "incomplete captures were retained in the backup archive; the target was not changed"})
        self.assertEqual(sorted(os.listdir(self.pool("incomplete"))), [slot(1) + "-0", slot(2) + "-0"])
        self.plan("backup")

    def test_failed_install_is_undone_before_the_answer(self):
        # A directory where the bundle declares a file stops the install
        # after the instruction file and the settings were written; the apply
        # puts the target back from its slot before it answers.
        write(self.target, "skills/demo/run.sh/mine.txt", "in the way\n")
        self.recover()
        before = snapshot(self.target, skip_backups=True)
        bundle = self.bundle()
        answer = self.plan("install", *bundle)
        demo = os.path.join(self.target, "skills/demo")
        self.refused(self.apply_args(answer, *bundle), "provider_unavailable",
                     "cannot promote %s/.run.sh.staging to %s/run.sh: Is a directory; the change was undone from %s, "
                     "and the target is as it was" % (demo, demo, slot(1)))
        self.assertEqual(snapshot(self.target, skip_backups=True), before)
        self.assertFalse(os.path.exists(os.path.join(self.target, CONTROL, "journal.json")))
        self.assertEqual(os.listdir(self.pool()), [slot(1)])
        self.assertEqual(self.recover()["recovered"], False)
        self.plan("backup", operation_id="op-2")

    def test_committed_journal(self):
        answer, result = self.install()
        committed = dict(phase="committed", plan_digest=answer["plan_digest"])
        self.journal(**committed)
        self.assertEqual(self.recover(), {"state": "verified", "recovered": True, "phase": "committed",
                                          "target_digest": result["target_identity_digest"],
                                          "target_identity_digest": result["target_identity_digest"]})
        self.assertFalse(os.path.exists(os.path.join(self.target, CONTROL, "journal.json")))

        differs = "the committed configuration result differs from its recorded operation; the journal was preserved"
        for members in ({"operation_id": "op-other"}, {"plan_digest": "sha256:" + "2" * 64},
                        {"backup_ref": slot(2)}, {"backup_ref": None}, {"target_scope": "user_root"}):
            with self.subTest(members):
                self.journal(**dict(committed, **members))
                self.refused_recovery("recovery_required", differs)
        # An edit made after the commit is the user's: recovery clears the
        # journal and answers the target as it stands, and status then shows
        # the drift; the target is not held hostage to the edit.
        state = json.loads(read(self.target, STATE_FILE))
        write(self.target, "skills/demo/SKILL.md", "# changed after the apply\n")
        edited = target_identity(self.target, state["written_paths"])
        self.assertNotEqual(edited, result["target_identity_digest"])
        self.journal(**committed)
        before = snapshot(self.target, skip_backups=True)
        del before[os.path.join(CONTROL, "journal.json")]
        self.assertEqual(self.recover(), {"state": "verified", "recovered": True, "phase": "committed",
                                          "target_digest": edited, "target_identity_digest": edited})
        self.assertFalse(os.path.exists(os.path.join(self.target, CONTROL, "journal.json")))
        self.assertEqual(snapshot(self.target, skip_backups=True), before)
        self.assertEqual(read(self.target, "skills/demo/SKILL.md"), b"# changed after the apply\n")
        self.plan("backup", operation_id="op-after-edit")

        self.journal(**committed)
        os.remove(os.path.join(self.target, STATE_FILE))
        self.refused_recovery("recovery_required", differs)

    def test_prepared_journal_of_an_earlier_build(self):
        # A journal without the undo notes: the recorded files are replaced
        # by the payload, and the state file the target did not have goes.
        self.install()
        self.journal()
        self.assertEqual(self.recover(), {"state": "verified", "recovered": True, "phase": "prepared",
                                          "restored_from": slot(1), "target_digest": EMPTY,
                                          "target_identity_digest": EMPTY})
        self.assertFalse(os.path.exists(os.path.join(self.target, STATE_FILE)))
        self.assertFalse(os.path.exists(os.path.join(self.target, "skills/demo/SKILL.md")))
        self.assertEqual(read(self.target, "settings.json"), b'{"theme":"dark"}')
        self.assertEqual(read(self.target, "skills/mine/notes.md"), b"mine\n")

    def test_native_capture_undone_from_its_snapshot(self):
        write(self.target, "keybindings.json", "{}")
        self.recover()
        before = snapshot(self.target, skip_backups=True)
        bundle = self.bundle()
        answer = self.plan("install", *bundle, "--capture-mode", "complete_native")
        self.assertEqual(self.apply(answer, *bundle)["backup_ref"], slot(1))
        record = json.loads(read(self.pool(slot(1)), "slot.json"))
        self.assertEqual(record["schema_version"], 2)
        self.assertIn("keybindings.json", record["native_snapshot"]["entries"])
        self.assertTrue(os.path.exists(self.pool(slot(1), "HELD")))
        # As if the install had stopped before committing.
        self.journal(plan_digest=answer["plan_digest"], created_paths=["skills/demo"], written_fields={})
        self.assertEqual(self.recover()["restored_from"], slot(1))
        self.assertEqual(snapshot(self.target, skip_backups=True), before)

    def test_refusals_keep_the_journal(self):
        self.install()
        # A journal naming no backup is a forward operation's: see the forward
        # tables, where recovery refuses it while the forward store holds that
        # operation unfinished and moves it aside otherwise. One naming a slot
        # that is gone: see journaled_slot_test, where recovery moves it aside.
        cases = [
            ({"target_scope": "global"}, "recovery_required", "the recorded recovery scope is invalid"),
            ({"created_paths": ["../outside"]}, "digest_mismatch",
             'invalid relative path in a durable record: "../outside"'),
            ({"schema_version": 2}, "recovery_required", "journal schema 2 is not the 1 this build writes"),
        ]
        for members, reason, detail in cases:
            with self.subTest(detail):
                self.journal(**members)
                self.refused_recovery(reason, detail)
        # One that is no journal of any build is kept in the backup archive
        # instead, and the target's files are left as they stand.
        journal = os.path.join(self.target, CONTROL, "journal.json")
        for n, (members, why) in enumerate([({"backup_ref": "slot-1"}, "journal backup reference slot-1 is not valid"),
                                            ({"phase": "undone"}, f"a journal exists at {journal} but does not parse")]):
            with self.subTest(why):
                self.journal(**members)
                before = snapshot(self.target, skip_backups=True)
                del before[os.path.join(CONTROL, "journal.json")]
                answer = self.recover()
                moved_to = self.pool("incomplete", f"journal.json-{n}")
                self.assertEqual(answer["unreadable_records"], [{"path": journal, "moved_to": moved_to, "reason": why}])
                self.assertTrue(answer["detail"].startswith("the journal did not parse and was moved aside"), answer)
                self.assertEqual(snapshot(self.target, skip_backups=True), before)

    def test_lock_held_by_another_process(self):
        self.recover()
        write(os.path.join(self.target, CONTROL), "journal.json", "not a journal")
        lock_path = os.path.join(self.target, CONTROL, "target.lock")
        with open(lock_path, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.refused_recovery("provider_unavailable", "another process holds %s; nothing was moved aside, and "
                                  "recover-operation --target %s --json can be run again" % (lock_path, self.target))


LINKED = " is a symbolic link, and the provider's own storage is never reached through one"


class LinkedStorage(InstalledTest):
    """Links and files planted where the provider keeps its own storage: each
    is refused with no effect by every command that meets it, and the refusal
    says what clears it; recovery (or the user, for the control directory)
    clears it, and the next change succeeds."""

    def setUp(self):
        super().setUp()
        self.install()
        # Approved before anything was planted; applied as the same operation,
        # so that the lock file's holder line reads alike before and after.
        self.approved = self.plan("backup", operation_id="op-1")
        self.outside = os.path.join(self.tmp, "outside")
        os.mkdir(self.outside)
        self.image = os.path.join(self.tmp, "image")
        shutil.copytree(self.target, self.image, symlinks=True)
        self.control = os.path.join(self.target, CONTROL)
        self.set_aside = "; run recover-operation --target %s --json to move the slot aside" % self.target

    def fresh(self):
        self.reset_target(self.image)
        shutil.rmtree(self.outside)
        os.mkdir(self.outside)

    def assert_refused_everywhere(self, reason, detail, status=False, reports=()):
        """plan-operation, the approved plan's apply, a maintenance change and,
        when asked, status and the maintenance `reports` refuse with `detail`,
        and nothing on disk changes."""
        before, outside = snapshot(self.target), snapshot(self.outside)
        self.refused(["plan-operation", "--target", self.target, "--json", "--operation", "backup",
                      "--provider-release-digest", RELEASE, "--operation-id", "op-1", "--expires-at", EXPIRES],
                     reason, detail)
        self.refused(self.apply_args(self.approved), reason, detail)
        if status:
            self.refused(["status", "--target", self.target, "--json"], reason, detail)
        for args in (["install", "minimal"],) + tuple([report] for report in reports):
            r = run(*args, "--target", self.target)
            self.assertEqual((r.code, r.out, r.err), (1, "", "tolo-setup-system: %s: %s\n" % (reason, detail)))
        self.assertEqual(snapshot(self.target), before)
        self.assertEqual(snapshot(self.outside), outside)

    def assert_changes_again(self):
        answer = self.plan("backup", operation_id="op-2")
        self.assertEqual(self.apply(answer)["state"], "verified")
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(self.target, STATE_FILE)).st_mode))
        self.assertFalse(os.path.lexists(os.path.join(self.control, "journal.json")))

    def test_a_slot_that_is_a_link_is_refused_before_the_capture(self):
        link = self.pool(slot(2))
        elsewhere = os.path.join(self.outside, "slot")
        cases = [
            ("a completed slot elsewhere", lambda: shutil.copytree(self.pool(slot(1)), elsewhere), elsewhere),
            ("nothing", lambda: None, os.path.join(self.outside, "missing")),
        ]
        for name, lay_out, points_at in cases:
            with self.subTest(name):
                self.fresh()
                lay_out()
                os.symlink(points_at, link)
                self.assert_refused_everywhere(
                    "digest_mismatch", link + LINKED + self.set_aside, status=True,
                    reports=("backups", "restore"))
                moved_to = self.pool("incomplete", slot(2) + "-0")
                self.assertEqual(self.recover(), slot_moved_aside(slot(2), moved_to, link + LINKED))
                self.assertEqual(os.readlink(moved_to), points_at)
                # The moved slot keeps its number: the capture takes the next.
                self.assertEqual(self.apply(self.approved)["backup_ref"], slot(3))
                self.assertTrue(stat.S_ISDIR(os.lstat(self.pool(slot(3))).st_mode))
                self.assertFalse(os.path.lexists(link))

    def test_a_slot_whose_record_cannot_be_read_is_refused_before_the_capture(self):
        damaged = self.pool(slot(2))
        record = os.path.join(damaged, "slot.json")
        elsewhere = os.path.join(self.outside, "slot.json")

        def link_to_a_record():
            shutil.copy(self.pool(slot(1), "slot.json"), elsewhere)
            os.symlink(elsewhere, record)

        # Each is answered with the code that listing the slots gives it,
        # by every command alike.
        cases = [  # name, how the record is damaged, the code, why it cannot be read
            ("not JSON", lambda: write(damaged, "slot.json", "{"), "provider_unavailable",
             record + " does not parse as a backup record"),
            ("a directory", lambda: os.mkdir(record), "provider_unavailable",
             "cannot read " + record + ": Is a directory"),
            ("a link to a record", link_to_a_record, "digest_mismatch", record + LINKED),
        ]
        for name, damage, reason, why in cases:
            with self.subTest(name):
                self.fresh()
                shutil.copytree(self.pool(slot(1)), damaged, symlinks=True)
                os.remove(record)
                damage()
                payload = snapshot(os.path.join(damaged, "payload"))
                self.assert_refused_everywhere(reason, why + self.set_aside,
                                               status=True, reports=("backups", "restore"))
                moved_to = self.pool("incomplete", slot(2) + "-0")
                self.assertEqual(self.recover(), slot_moved_aside(slot(2), moved_to, why))
                self.assertEqual(snapshot(os.path.join(moved_to, "payload")), payload)
                self.assertEqual(self.apply(self.approved)["backup_ref"], slot(3))
                self.assertEqual(sorted(os.listdir(self.pool())), ["incomplete", slot(1), slot(3)])

    def test_a_slot_record_of_an_unknown_schema_gets_one_code_from_every_command(self):
        # A restore of slot 1 and a backup, approved before slot 2's record
        # was rewritten in a schema this build does not read; under the
        # operation identifier the lock file's holder line already reads.
        self.assertEqual(self.apply(self.approved)["backup_ref"], slot(2))
        restore = self.plan("restore", "--backup-ref", slot(1), operation_id="op-1")
        backup = self.plan("backup", operation_id="op-1")
        record = self.pool(slot(2), "slot.json")
        with open(record) as f:
            newer = dict(json.load(f), schema_version=7)
        write(self.pool(slot(2)), "slot.json", g.canonical(newer))
        why = "backup schema 7 does not match a supported recovery record"
        line = "tolo-setup-system: provider_unavailable: " + why + self.set_aside + "\n"
        before = snapshot(self.target)

        status = "".join(["Target   %s\n" % self.target, "Identity %s\n" % target_identity(self.target, WRITTEN)[:19],
                          "Setup    %s\n" % PASSPORT, "Applied  operation op-1\n", "Drift    none\n"])
        maintenance = [  # arguments before --target, what precedes the error line on stdout
            (["backups"], ""),
            (["status"], status),
            (["restore"], ""),
            (["restore", "--backup", slot(1)], ""),
            (["hold", "--backup", slot(1)], ""),
            (["release", "--backup", slot(1)], ""),
            (["install", "minimal"], ""),
        ]
        for args, out in maintenance:
            with self.subTest(args):
                r = run(*args, "--target", self.target)
                self.assertEqual((r.code, r.out, r.err), (1, out, line))
        planning = ["plan-operation", "--target", self.target, "--json", "--provider-release-digest", RELEASE,
                    "--operation-id", "op-2", "--expires-at", EXPIRES, "--operation"]
        protocol = [
            ["status", "--target", self.target, "--json"],
            planning + ["restore", "--backup-ref", slot(1)],
            planning + ["backup"],
            self.apply_args(restore, name="restore.json"),
            self.apply_args(backup, name="backup.json"),
        ]
        for args in protocol:
            with self.subTest(args):
                self.refused(args, "provider_unavailable", why + self.set_aside)
        self.assertEqual(snapshot(self.target), before)

        # What the refusal names moves the slot aside, and every command serves again.
        moved_to = self.pool("incomplete", slot(2) + "-0")
        self.assertEqual(self.recover(), slot_moved_aside(slot(2), moved_to, why))
        self.assertEqual(run("backups", "--target", self.target).out.splitlines()[2],
                         "  %s  (restored by default)" % slot(1))
        for args in (["hold", "--backup", slot(1)], ["release", "--backup", slot(1)]):
            self.assertEqual(run(*args, "--target", self.target).err, "")
        result = self.apply(restore)
        self.assertEqual((result["state"], result["backup_ref"]), ("verified", slot(3)))

    def test_a_link_at_the_journal_or_the_state_file_is_moved_aside_by_recovery(self):
        journal = os.path.join(self.control, "journal.json")
        state = os.path.join(self.target, STATE_FILE)
        # Followed, this journal would have recovery restore the slot.
        undo = g.canonical({"schema_version": 1, "phase": "prepared", "operation_id": "op-1", "operation": "install",
                            "plan_digest": "sha256:" + "1" * 64, "target_precondition_digest": EMPTY,
                            "backup_ref": slot(1)})
        # status --json reads both; the maintenance reports read the state
        # file alone.
        cases = [  # name, link, what it points at, the maintenance reports that meet it
            ("journal to a journal", journal, undo, ()),
            ("journal to nothing", journal, None, ()),
            ("state file to a state file", state, read(self.target, STATE_FILE), ("status", "diff")),
        ]
        for name, link, content, reports in cases:
            with self.subTest(name):
                self.fresh()
                points_at = os.path.join(self.outside, "record.json")
                if content is not None:
                    write(self.outside, "record.json", content)
                if os.path.exists(link):
                    os.remove(link)
                os.symlink(points_at, link)
                self.assert_refused_everywhere("recovery_required",
                                               link + LINKED + "; run recover-operation --target %s --json to move it aside" % self.target,
                                               status=True, reports=reports)
                installed = snapshot(self.target, skip_backups=True)
                moved_to = self.pool("incomplete", os.path.basename(link) + "-0")
                self.assertEqual(self.recover(), {
                    "state": "verified", "recovered": True,
                    "detail": "symbolic links in place of the provider's own records were moved aside without being "
                              "followed and kept in the backup archive, with any incomplete captures; nothing else "
                              "in the target was changed",
                    "unreadable_records": [{"path": link, "moved_to": moved_to, "reason": link + LINKED}]})
                self.assertEqual(os.readlink(moved_to), points_at)
                del installed[os.path.relpath(link, self.target)]
                self.assertEqual(snapshot(self.target, skip_backups=True), installed)
                self.assert_changes_again()

    def test_a_control_directory_that_is_no_directory_is_the_targets_fault(self):
        moved = os.path.join(self.outside, "control")
        cases = [
            ("a link to it", lambda: os.symlink(moved, self.control),
             "a symbolic link to %s stands there; move it out of %s (or put the directory it leads to in its place)"
             % (moved, self.target)),
            ("a file", lambda: write(self.target, CONTROL, "not a directory"),
             "a regular file stands there; move it out of %s" % self.target),
        ]
        for name, plant, what in cases:
            detail = "%s exists but is not a plain directory; %s and run the command again" % (self.control, what)
            with self.subTest(name):
                self.fresh()
                os.rename(self.control, moved)
                plant()
                self.assert_refused_everywhere("provider_unavailable", detail)
                before = snapshot(self.target)
                for args in (["recover-operation", "--target", self.target, "--json"],
                             ["status", "--target", self.target, "--json"]):
                    self.refused(args, "provider_unavailable", detail)
                r = run("status", "--target", self.target)
                self.assertEqual((r.code, r.out, r.err),
                                 (1, "", "tolo-setup-system: provider_unavailable: %s\n" % detail))
                self.assertEqual(snapshot(self.target), before)
                # Only the user knows what stood there; put back, it serves again.
                os.remove(self.control)
                os.rename(moved, self.control)
                self.assertEqual(self.recover()["recovered"], False)
                self.assertEqual(self.apply(self.approved)["backup_ref"], slot(2))


if __name__ == "__main__":
    import unittest

    unittest.main()
