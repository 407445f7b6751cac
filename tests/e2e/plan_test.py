"""plan-operation as a caller meets it: the planned envelope of every
configuration operation on empty and populated targets, the plan's digest
recomputed here from the plan object, every refusal with its exact reason and
detail, and a target left byte for byte as it was."""

import hashlib
import json
import os

import bundlegen as g
from apply_support import (CONTROL, EXPIRES, REGION, RELEASE, STATE_FILE, info, plan_digest, snapshot,
                           structured_refusal)
from forward_support import leftovers_note
from support import TempDirTest, run, write_file

EMPTY_DIGEST = "sha256:" + hashlib.sha256(b"").hexdigest()
DIGEST = "sha256:" + "a" * 64
RECORDED = "only the files this provider recorded writing go; anything else under the same root is left alone"
PLAN_MEMBERS = [
    "format", "protocol_version", "provider_id", "provider_version", "provider_build_digest",
    "provider_release_digest", "operation_id", "operation", "canonical_target", "expected_target_digest",
    "projection_profile_digest", "bundle", "backup_ref", "restore_target_digest", "native_capture", "recovery_mode",
    "permission_profile", "target_scope", "platform", "expires_at", "software_prefix", "expected_software_digest",
    "software_version", "software_artifacts", "end_state", "instruction_path", "instruction_text",
    "instruction_observed_digest", "instruction_observed_present", "effects"]
SKILL = {"skills/demo/SKILL.md": b"# demo\n", "skills/demo/run.sh": b"#!/bin/sh\necho hi\n"}

def state(target, ownership, written):
    """A provider state file of the current schema, members in file order."""
    return {
        "state_schema": 4, "protocol_version": 3, "provider_id": "tolo-setup-system", "provider_version": "0.0.94",
        "provider_build_digest": DIGEST, "provider_release_digest": RELEASE, "harness_id": "tolo",
        "canonical_target": target, "target_identity_digest": DIGEST, "setup_stable_id": None,
        "setup_version": None, "setup_version_passport_digest": None, "setup_definition_digest": None,
        "component_refs": [], "bundle_format": None, "bundle_digest": None, "artifact_digest": None,
        "projection_profile_digest": None, "provider_plan_digest": None, "operation_id": "op-0",
        "target_precondition_digest": DIGEST, "native_ownership": ownership, "written_paths": written,
        "backup_ref": None, "previous_verified_identity": None, "drift_state": "clean"}


class PlanOperationTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "target")
        os.mkdir(self.target)

    def write(self, rel, data, root=None):
        write_file(os.path.join(root or self.target, rel), data)

    def populate(self, ownership=None, written=None):
        """A target this provider installed: an instruction file with its
        region, a skill, and a state file recording both."""
        written = written if written is not None else ["AGENTS.md", "skills/demo/SKILL.md"]
        self.write("AGENTS.md", "# mine\n\n" + REGION)
        self.write("skills/demo/SKILL.md", "# demo\n")
        self.write("skills/mine/notes.md", "my own\n")
        self.write("auth.json", "{}")
        self.write(STATE_FILE, json.dumps(state(self.target, ownership or ["AGENTS.md", "skills"], written)))

    def add_slot(self, number, payload):
        slot = os.path.join(self.target, CONTROL, "backups", "slot-%012d" % number)
        for rel, data in payload.items():
            self.write(rel, data, os.path.join(slot, "payload"))
        record = {"schema_version": 1, "backup_ref": "slot-%012d" % number, "operation": "install",
                  "operation_id": "op-%d" % number, "target_identity_digest": DIGEST, "setup_id": None,
                  "setup_definition_digest": None, "previous_written_paths": sorted(payload)}
        self.write("slot.json", g.canonical(record), slot)

    def bundle(self, files=SKILL, name="bundle.zip", scope=None):
        profile = info()["projection_profile"] if scope is None else info()["scoped_projection_profiles"][0]
        data, manifest = g.build(g.manifest_for(profile, files, scope=scope), files)
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return ["--bundle", path, "--bundle-format", g.FORMAT, "--bundle-digest", manifest["bundle_digest"],
                "--artifact-digest", g.digest(data), "--bundle-size", str(len(data))], {
                    "bundle_format": g.FORMAT, "bundle_digest": manifest["bundle_digest"],
                    "artifact_digest": g.digest(data), "bundle_size": len(data)}

    def plan(self, operation, *extra, target=None, expires=EXPIRES, operation_id="op-42"):
        before = snapshot(self.tmp)
        result = run("plan-operation", "--target", target or self.target, "--json", "--operation", operation,
                     "--provider-release-digest", RELEASE, "--operation-id", operation_id, "--expires-at", expires,
                     *extra)
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(result.err, "")
        self.assertEqual(snapshot(self.tmp), before, "planning changed the disk")
        self.assertTrue(result.out.endswith("\n"))
        return json.loads(result.out)

    def planned(self, operation, *extra, **kwargs):
        """The planned answer, checked for the shape every plan shares."""
        answer = self.plan(operation, *extra, **kwargs)
        self.assertEqual(answer.get("state"), "planned", answer)
        plan = answer["plan"]
        self.assertEqual(answer["plan_digest"], plan_digest(plan))
        self.assertEqual(answer["effects"], plan["effects"])
        self.assertEqual(answer["expected_target_digest"], plan["expected_target_digest"])
        self.assertEqual(list(plan), [m for m in PLAN_MEMBERS if m in plan])
        self.assertEqual(plan["format"], "qarn-provider-plan/3")
        self.assertEqual(plan["operation"], operation)
        self.assertEqual(plan["canonical_target"], self.target)
        self.assertEqual(plan["provider_build_digest"], info()["provider_build_digest"])
        self.assertEqual(plan["provider_release_digest"], RELEASE)
        self.assertEqual(plan["operation_id"], "op-42")
        self.assertEqual(plan["platform"], {"os": "linux", "arch": "x86_64"})
        return answer, plan

    def assert_refused(self, name, operation, args, reason, detail, target=None):
        answer = self.plan(operation, *args, target=target)
        self.assertEqual(answer, {"state": "refused", "rejected": True, "reason": reason, "detail": detail}, name)


class EmptyTarget(PlanOperationTest):
    def test_backup_plan_whole(self):
        answer = self.plan("backup")
        profile = info()["projection_profile"]["digest"]
        plan = {
            "format": "qarn-provider-plan/3", "protocol_version": 3, "provider_id": "tolo-setup-system",
            "provider_version": "0.0.94", "provider_build_digest": info()["provider_build_digest"],
            "provider_release_digest": RELEASE, "operation_id": "op-42", "operation": "backup",
            "canonical_target": self.target, "expected_target_digest": EMPTY_DIGEST,
            "projection_profile_digest": profile, "bundle": None, "backup_ref": None, "restore_target_digest": None,
            "permission_profile": None, "platform": {"os": "linux", "arch": "x86_64"}, "expires_at": EXPIRES,
            "effects": ["capture %s into a new backup slot" % self.target]}
        expected = {"state": "planned", "plan_digest": plan_digest(plan), "effects": plan["effects"],
                    "expected_target_digest": EMPTY_DIGEST, "plan": plan}
        self.assertEqual(list(answer), list(expected))
        self.assertEqual(list(answer["plan"]), list(plan))
        self.assertEqual(answer, expected)

    def test_install_and_replace_name_each_declared_file(self):
        args, claim = self.bundle()
        for operation in ("install", "replace"):
            answer, plan = self.planned(operation, *args)
            self.assertEqual(plan["effects"], [
                "capture the current target into a new backup slot", RECORDED,
                "write the 2 declared files over the entries this provider owns",
                "write skills/demo/SKILL.md", "write skills/demo/run.sh"])
            self.assertEqual(plan["bundle"], claim)
            self.assertEqual(list(plan["bundle"]), ["bundle_format", "bundle_digest", "artifact_digest", "bundle_size"])
            self.assertEqual(list(answer), ["state", "plan_digest", "effects", "expected_target_digest",
                                            "bundle_format", "bundle_digest", "artifact_digest", "bundle_size",
                                            "valid", "plan"])
            self.assertEqual({k: answer[k] for k in claim}, claim)
            self.assertIs(answer["valid"], True)

    def test_instruction_region_on_a_home_without_one(self):
        _, patch = self.planned("patch_instruction_region", "--instruction-section", "intro\n" + REGION)
        self.assertEqual(patch["effects"], ["patch instruction region at AGENTS.md"])
        self.assertEqual(patch["instruction_path"], "AGENTS.md")
        self.assertEqual(patch["instruction_text"], "intro\n" + REGION)
        self.assertEqual(patch["instruction_observed_digest"], EMPTY_DIGEST)
        self.assertIs(patch["instruction_observed_present"], False)
        _, detach = self.planned("detach_instruction_region")
        self.assertEqual(detach["effects"], ["instruction region at AGENTS.md is already detached"])
        self.assertEqual(detach["instruction_text"], "")

    def test_lenient_inputs(self):
        # A well-shaped expiry in the past, a second of 60, the default
        # permission profile and the user_root scope are all planned.
        _, plan = self.planned("backup", "--permission-profile", "default", "--target-scope", "user_root",
                               expires="2001-02-03T04:05:60.999Z")
        self.assertEqual(plan["expires_at"], "2001-02-03T04:05:60.999Z")
        self.assertEqual(plan["permission_profile"], "default")
        self.assertEqual(plan["target_scope"], "user_root")
        self.assertEqual(plan["projection_profile_digest"], info()["scoped_projection_profiles"][0]["digest"])
        # A remove of a home with none of the provider's entries plans nothing to remove.
        _, remove = self.planned("remove")
        self.assertEqual(remove["effects"], ["capture the current target before removing", RECORDED])
        self.assertNotIn("end_state", remove)


class PopulatedTarget(PlanOperationTest):
    def setUp(self):
        super().setUp()
        self.populate()

    def test_expected_digest_follows_owned_content_only(self):
        _, first = self.planned("backup")
        self.assertNotEqual(first["expected_target_digest"], EMPTY_DIGEST)
        self.write("auth.json", '{"changed":true}')
        self.write("skills/mine/notes.md", "still mine, changed\n")
        self.assertEqual(self.planned("backup")[1]["expected_target_digest"], first["expected_target_digest"])
        self.write("skills/demo/SKILL.md", "# changed\n")
        self.assertNotEqual(self.planned("backup")[1]["expected_target_digest"], first["expected_target_digest"])

    def test_install_and_replace_over_a_recorded_setup(self):
        args, claim = self.bundle({"skills/demo/SKILL.md": b"# demo 2\n"})
        digests = set()
        for operation in ("install", "replace"):
            _, plan = self.planned(operation, *args)
            self.assertEqual(plan["effects"][2:], ["write the 1 declared files over the entries this provider owns",
                                                   "write skills/demo/SKILL.md"])
            self.assertEqual(plan["bundle"], claim)
            digests.add(plan["expected_target_digest"])
        self.assertEqual(len(digests), 1)
        self.assertNotIn(EMPTY_DIGEST, digests)

    def test_restore_names_the_newest_completed_slot(self):
        self.add_slot(1, {"AGENTS.md": "# old\n"})
        self.add_slot(2, {"AGENTS.md": "# older\n", "skills/demo/SKILL.md": "x"})
        os.makedirs(os.path.join(self.target, CONTROL, "backups", "incomplete", "slot-000000000009-0"))
        _, plan = self.planned("restore")
        self.assertEqual(plan["effects"], ["capture the current target before restoring",
                                           "restore the target from slot-000000000002"])
        self.assertEqual(plan["backup_ref"], "slot-000000000002")
        self.assertTrue(g.digest(b"") != plan["restore_target_digest"])
        _, named = self.planned("restore", "--backup-ref", "slot-000000000001")
        self.assertEqual(named["backup_ref"], "slot-000000000001")
        self.assertNotEqual(named["restore_target_digest"], plan["restore_target_digest"])

    def test_remove_with_and_without_a_bundle(self):
        _, plain = self.planned("remove")
        self.assertEqual(plain["effects"], ["capture the current target before removing", RECORDED])
        self.assertNotIn("end_state", plain)
        self.assertIsNone(plain["bundle"])

        args, claim = self.bundle()
        answer, plan = self.planned("remove", *args)
        self.assertEqual(plan["effects"], [
            "capture the current target before removing", RECORDED,
            "leave 2 declared files behind at the bytes the bundle carries",
            "leave skills/demo/SKILL.md", "leave skills/demo/run.sh"])
        self.assertEqual(plan["end_state"], [
            {"path": "AGENTS.md", "end_state": "removed"},
            {"path": "skills/demo/SKILL.md", "end_state": "final_bytes", "member": "files/skills/demo/SKILL.md",
             "sha256": g.digest(SKILL["skills/demo/SKILL.md"]), "byte_length": 7},
            {"path": "skills/demo/run.sh", "end_state": "final_bytes", "member": "files/skills/demo/run.sh",
             "sha256": g.digest(SKILL["skills/demo/run.sh"]), "byte_length": len(SKILL["skills/demo/run.sh"])}])
        self.assertEqual(plan["bundle"], claim)
        self.assertIs(answer["valid"], True)

    def test_reset_and_backup(self):
        _, reset = self.planned("reset")
        self.assertEqual(reset["effects"], [
            "these entries go whole, not file by file: AGENTS.md, SYSTEM.md, APPEND_SYSTEM.md, settings.json, "
            "skills, extensions, prompts, themes",
            "whatever else is in them goes too -- your own keys in a file it names, your own files in a directory "
            "it names -- and the backup slot holds it"])
        _, backup = self.planned("backup", "--capture-mode", "complete_native")
        capture = backup["native_capture"]
        self.assertEqual(list(capture), ["base_root", "roots", "excluded", "current_digest", "restore_digest"])
        self.assertIsNone(capture["restore_digest"])
        self.assertEqual(backup["effects"], ["capture %s into a new backup slot" % self.target,
                                             "preserve complete native configuration under " +
                                             ", ".join(capture["roots"])])

    def test_instruction_region_is_patched_and_detached_in_the_whole_file(self):
        _, patch = self.planned("patch_instruction_region", "--instruction-section",
                                ":::begin-qarn\nbe brief\n:::end-qarn\n")
        self.assertEqual(patch["instruction_text"], "# mine\n\n:::begin-qarn\nbe brief\n:::end-qarn\n")
        self.assertEqual(patch["instruction_observed_digest"], g.digest(("# mine\n\n" + REGION).encode()))
        self.assertIs(patch["instruction_observed_present"], True)
        _, detach = self.planned("detach_instruction_region")
        self.assertEqual(detach["effects"], ["detach instruction region at AGENTS.md"])
        self.assertEqual(detach["instruction_text"], "# mine\n\n")

    def test_recovery_mode_is_bound_by_the_digest(self):
        args, _ = self.bundle()
        # Only the region in the instruction file, which a forward change
        # keeps: nothing of it would go that nothing proves the provider's.
        self.write("AGENTS.md", REGION)
        _, plan = self.planned("install", "--recovery-mode", "forward", *args)
        self.assertEqual(plan["recovery_mode"], "forward")
        self.assertEqual(plan["effects"][0],
                         "retain desired bytes until forward recovery completes; create no configuration backup")


class Refusals(PlanOperationTest):
    def test_refusals(self):
        t = self.target
        stale = "forward configuration requires the original bound plan and unchanged owned state"
        args, _ = self.bundle()
        unsupported = "unsupported_operation"
        cases = [
            # (name, operation, args, reason, detail)
            ("recovery mode", "backup", ["--recovery-mode", "backward"], "stale",
             stale + "; --recovery-mode takes forward, not backward"),
            ("forward backup", "backup", ["--recovery-mode", "forward"], "stale", stale),
            ("forward install without a bundle", "install", ["--recovery-mode", "forward"], "stale", stale),
            ("forward remove with a bundle", "remove", ["--recovery-mode", "forward", *args], "stale", stale),
            ("forward with a capture mode", "remove", ["--recovery-mode", "forward", "--capture-mode",
                                                       "complete_native"], "stale", stale),
            ("forward with an identifier the store cannot record", "remove",
             ["--recovery-mode", "forward", "--operation-id", "op 1"], "stale",
             stale + "; the operation identifier \"op 1\" is not 1 to 128 ASCII letters, digits, '_' or '-', which "
             "the forward store records an operation under; no effect was made; plan again with such an "
             "--operation-id"),
            ("project scope", "backup", ["--target-scope", "project"], unsupported,
             "--target-scope project names a target this provider publishes no projection profile for; it "
             "declares user_root"),
            ("prefix", "backup", ["--prefix", "/opt/p"], unsupported,
             "backup configures a target and installs no program, so --prefix /opt/p means nothing to it"),
            ("software version", "reset", ["--software-version", "1.0.0"], unsupported,
             "reset installs no program, so --software-version 1.0.0 means nothing to it"),
            ("instruction section", "detach_instruction_region", ["--instruction-section", REGION], unsupported,
             "detach_instruction_region takes no instruction section; patch_instruction_region is the operation "
             "that reads --instruction-section"),
            ("no section", "patch_instruction_region", [], unsupported,
             "patch_instruction_region needs --instruction-section with marked bytes"),
            ("empty section", "patch_instruction_region", ["--instruction-section", ""], unsupported,
             "patch_instruction_region needs --instruction-section with marked bytes"),
            ("scoped patch", "patch_instruction_region", ["--instruction-section", REGION, "--target-scope",
                                                          "user_root"], unsupported,
             "patch_instruction_region acts on the user-global instruction surface; --target-scope user_root "
             "names a scoped target where this provider declares none"),
            ("bundle for backup", "backup", args, unsupported,
             "backup reads no bundle, so one named for it would be echoed into the plan and never read; install, "
             "replace and remove are the operations that take one"),
            ("permission profile", "backup", ["--permission-profile", "strict"], "unsupported_permission_profile",
             "strict is not a permission profile tolo-setup-system declares; it offers [\"default\"]"),
            ("expiry", "backup", ["--expires-at", "2030-01-01T00:00:00Z"], "stale",
             "the expiry 2030-01-01T00:00:00Z is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no plan "
             "made from it could ever be applied"),
            ("no such day", "backup", ["--expires-at", "2026-02-29T00:00:00.000Z"], "stale",
             "the expiry 2026-02-29T00:00:00.000Z is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no plan "
             "made from it could ever be applied"),
            ("capture mode", "restore", ["--capture-mode", "complete_native"], unsupported, None),
            ("reset without a record", "reset", [], unsupported,
             "reset empties declared namespaces whole, and %s holds no record of this provider writing here; "
             "refused rather than guessing whose files those are" % t),
            ("launch", "launch", [], unsupported, "launch is not declared by this provider"),
            ("software", "software_install", [], "provider_unavailable",
             "software operations require an absolute --prefix, separate from --target"),
            ("no backups", "restore", [], "provider_unavailable", "this target has no backup to restore"),
            ("no such backup", "restore", ["--backup-ref", "slot-000000000003"], "provider_unavailable",
             "slot-000000000003 is not a completed backup of this target"),
            ("install without a bundle", "install", [], "unsupported_bundle_format",
             "install arrives as a bundle, and none was named"),
            ("relative target", "backup", ["--target", "rel"], "provider_unavailable",
             "target must be absolute, got rel"),
        ]
        for name, operation, extra, reason, detail in cases:
            with self.subTest(name):
                target = None
                if "--target" in extra:
                    target = extra[extra.index("--target") + 1]
                    extra = [a for a in extra if a not in ("--target", target)]
                identity = {}
                if "--operation-id" in extra:
                    identity["operation_id"] = extra[extra.index("--operation-id") + 1]
                    extra = [a for a in extra if a not in ("--operation-id", identity["operation_id"])]
                if "--expires-at" in extra:
                    answer = self.plan(operation, expires=extra[1], target=target)
                else:
                    answer = self.plan(operation, *extra, target=target, **identity)
                self.assertEqual(answer["state"], "refused", answer)
                self.assertEqual(answer["reason"], reason, answer)
                if detail is not None:
                    self.assertEqual(answer["detail"], detail)

    def test_the_recovery_guard_comes_first(self):
        control = os.path.join(self.target, CONTROL)
        slot = os.path.join(control, "backups", "slot-000000000004")
        os.makedirs(slot)
        os.makedirs(os.path.join(control, "transaction"))
        journal = {"schema_version": 1, "phase": "prepared", "operation_id": "op-7", "operation": "install",
                   "plan_digest": DIGEST, "target_precondition_digest": DIGEST, "backup_ref": None}
        self.write(os.path.join(CONTROL, "journal.json"), g.canonical(journal))
        # Scope and flags are examined only after recovery.
        bad = ["--target-scope", "project", "--prefix", "/opt/p"]
        # A journal naming no backup, like the transaction directory, is a
        # forward operation's; with no forward store to finish it, recovery
        # moves it aside.
        self.assert_refused("journal", "backup", bad, "recovery_required",
                            "operation op-7 is journaled as prepared; run recovery before planning"
                            + leftovers_note(self.target, "op-7", True))
        os.remove(os.path.join(control, "journal.json"))
        self.assert_refused("transaction", "backup", bad, "recovery_required",
                            "a transaction directory remains at %s/transaction; run recovery before planning%s"
                            % (control, leftovers_note(self.target, None, True)))
        os.rmdir(os.path.join(control, "transaction"))
        self.assert_refused("incomplete slot", "backup", bad, "recovery_required",
                            "backup slot %s is incomplete; run recovery before planning; recover-operation "
                            "--target %s --json moves it aside into the backup archive, changing no file of the "
                            "target" % (slot, self.target))

    def test_refusals_of_a_recorded_target(self):
        self.populate(ownership=["skills"], written=["skills/demo/SKILL.md"])
        self.assert_refused("scope", "backup", [], "unsupported_operation",
                            "%s is managed under target_scope user_root, and this plan names the global profile; a "
                            "plan under another scope would measure another inventory, so name the scope the target "
                            "is managed under" % self.target)
        os.remove(os.path.join(self.target, "skills", "demo", "SKILL.md"))
        os.symlink("../mine/notes.md", os.path.join(self.target, "skills", "demo", "SKILL.md"))
        self.assert_refused("linked owned path", "backup", ["--target-scope", "user_root"],
                            "unsupported_native_surface",
                            "a backup captures content, and these owned paths are links rather than content: "
                            "skills/demo/SKILL.md. Nothing has been changed. Replace them with what they point at, or "
                            "move them out of the namespaces this provider owns.")

    def test_unrecorded_entries_and_structured_contributions(self):
        self.write("AGENTS.md", "# mine\n")
        os.mkdir(os.path.join(self.target, "skills"))
        self.assert_refused("remove without a record", "remove", [], "unsupported_operation",
                            "tolo-setup-system has applied no setup at %s -- no state file, or one written before "
                            "this build recorded what it wrote. Removing would take AGENTS.md, skills whole, and "
                            "nothing here says this provider put them there. Install a setup first if you want one "
                            "removed, or take what you put there yourself." % self.target)
        self.write(os.path.join(CONTROL, "written-fields.json"), '{"extensions/demo/config.toml":["tools"]}')
        self.assert_refused("contribution", "backup", [], "unsupported_operation",
                            structured_refusal("extensions/demo/config.toml", self.target))
