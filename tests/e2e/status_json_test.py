"""The protocol's status document (`status --target T --json`) on empty,
unmanaged, managed, drifted and backed-up targets, compared byte for byte.
Managed targets are laid out here as an apply would leave them; every digest
is computed here with hashlib, independently of the program."""

import hashlib
import json
import os
import shutil
import stat

from support import CommandTest, run, write_file
from tree_digests import target_identity

CONTROL = ".tolo-setup-system"
STATE_FILE = "OLVENT-TOLO-PROVIDER.json"
NAMESPACES = ["AGENTS.md", "SYSTEM.md", "APPEND_SYSTEM.md", "settings.json", "skills", "extensions", "prompts", "themes"]
COMPLETE = ["AGENTS.override.md", "keybindings.json", "models.json", "git", "npm"]
PRIVATE = ["auth.json", "mcp-auth.json", "trust.json", "sessions"]
ZERO = "sha256:" + "0" * 64
REGION = ":::begin-qarn\nmine\n:::end-qarn\n"
SHADOW_EFFECTS = {
    "AGENTS.override.md": "loaded instead of the instruction file, so a home holding one ignores the AGENTS.md "
    "this provider installs",
    "CLAUDE.md": "in the product's context-file read set beside AGENTS.md and every match is concatenated, so a "
    "present CLAUDE.md adds instructions this provider did not write",
}


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def native_snapshot(home):
    """The home's native snapshot with no scope: the managed and complete
    native names, the control directory and private names excluded."""
    roots = sorted(set(NAMESPACES + COMPLETE))
    excluded = sorted([CONTROL] + PRIVATE)
    entries = {}

    def capture(rel):
        full = os.path.join(home, rel)
        if not os.path.lexists(full):
            return
        st = os.lstat(full)
        if stat.S_ISDIR(st.st_mode):
            entries[rel] = {"digest": None, "permissions": st.st_mode & 0o7777}
            for name in os.listdir(full):
                capture(f"{rel}/{name}")
        else:
            with open(full, "rb") as f:
                entries[rel] = {"digest": sha(f.read()), "permissions": st.st_mode & 0o7777}

    for root in roots:
        capture(root)
    return {"roots": roots, "excluded": excluded, "entries": dict(sorted(entries.items()))}


def snapshot_digest(snapshot):
    canonical = json.dumps(snapshot, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return sha(b"olvent.native-snapshot.v1\0" + canonical.encode())


def compact(document):
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False) + "\n"


class StatusJsonTest(CommandTest):
    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "home")
        os.mkdir(self.target)

    def write(self, rel, content, mode=0o644):
        write_file(os.path.join(self.target, rel), content, mode)

    def status(self, *extra):
        return self.ok("status", "--target", self.target, "--json", *extra)

    def base(self, digest, state="missing", provider_state=None, ownership=None, backups=None, region=None,
             shadowed_by=None, cleanup="none", journal=None):
        return {
            "shadowed_by": shadowed_by or [],
            "cleanup_state": cleanup,
            "state": state,
            "target_digest": digest,
            "protocol_version": 3,
            "provider_id": "tolo-setup-system",
            "harness_id": "tolo",
            "canonical_target": self.target,
            "target_identity_digest": digest,
            "provider_state": provider_state or {"present": False},
            "configuration_ownership": [] if ownership is None else ownership,
            "journal": journal,
            "backups": backups or [],
            "instruction_region": region
            if region is not None
            else {"path": "AGENTS.md", "present": False, "section_present": False, "section_sha256": None},
        }

    # A managed target: the files an apply wrote, its written-fields record
    # and its state file recording the identity measured now.
    WRITTEN = ["AGENTS.md", "settings.json", "skills/a/SKILL.md"]

    def manage(self, recorded_drift="local_drift"):
        self.write("AGENTS.md", "setup text\n" + REGION)
        self.write("settings.json", '{"model":"m","user":1}')
        self.write("skills/a/SKILL.md", "skill")
        self.write(f"{CONTROL}/written-fields.json", '{"settings.json":["model"]}')
        self.state = {
            "state_schema": 4, "protocol_version": 3, "provider_id": "tolo-setup-system",
            "provider_version": "0.0.94", "provider_build_digest": ZERO, "provider_release_digest": None,
            "harness_id": "tolo", "canonical_target": self.target,
            "target_identity_digest": target_identity(self.target, self.WRITTEN),
            "setup_stable_id": "baseline", "setup_version": "1.0.0", "setup_version_passport_digest": None,
            "setup_definition_digest": None, "component_refs": ["instruction:agents"], "bundle_format": None,
            "bundle_digest": None, "artifact_digest": None, "projection_profile_digest": None,
            "provider_plan_digest": ZERO, "operation_id": "op-7", "target_precondition_digest": ZERO,
            "native_ownership": NAMESPACES, "written_paths": self.WRITTEN, "backup_ref": "slot-000000000001",
            "previous_verified_identity": None, "drift_state": recorded_drift,
        }
        self.write(STATE_FILE, json.dumps(self.state))

    def managed_members(self, digest, drift):
        provider_state = {
            "present": True, "readable": True, "setup_stable_id": "baseline", "setup_version": "1.0.0",
            "operation_id": "op-7", "backup_ref": "slot-000000000001",
            "recorded_identity": self.state["target_identity_digest"], "drift_state": drift,
        }
        ownership = [
            {"path": "AGENTS.md", "ownership": "whole", "parser_id": None, "ownership_keys": []},
            {"path": "settings.json", "ownership": "contribution", "parser_id": "json/1", "ownership_keys": ["model"]},
            {"path": "skills/a/SKILL.md", "ownership": "whole", "parser_id": None, "ownership_keys": []},
        ]
        region = {"path": "AGENTS.md", "present": True, "section_present": True, "section_sha256": sha(REGION.encode())}
        return self.base(digest, "managed", provider_state, ownership, region=region)

    def test_empty_target(self):
        self.assertEqual(self.status(), compact(self.base(target_identity(self.target, []))))

    def test_unmanaged_target_and_shadows(self):
        self.write("auth.json", "{}")
        self.write("AGENTS.override.md", "x")
        self.write("CLAUDE.md", "y")
        shadows = [{"name": n, "over": "AGENTS.md", "effect": SHADOW_EFFECTS[n]} for n in ("AGENTS.override.md", "CLAUDE.md")]
        self.assertEqual(self.status(), compact(self.base(target_identity(self.target, []), "unmanaged", shadowed_by=shadows)))
        # A dangling link counts as absent; two begin markers give no region.
        os.remove(os.path.join(self.target, "CLAUDE.md"))
        os.remove(os.path.join(self.target, "AGENTS.override.md"))
        os.symlink("missing.md", os.path.join(self.target, "CLAUDE.md"))
        self.write("AGENTS.md", ":::begin-qarn :::begin-qarn :::end-qarn\n")
        region = {"path": "AGENTS.md", "present": True, "section_present": False, "section_sha256": None}
        self.assertEqual(self.status(), compact(self.base(target_identity(self.target, []), "unmanaged", region=region)))

    def test_managed_target_is_verified_until_a_written_file_changes(self):
        self.manage()
        digest = self.state["target_identity_digest"]
        # Verified: the recorded state first (its drift reported clean), the
        # status members replacing their namesakes in place.
        document = dict(self.state, drift_state="clean")
        document.update(self.managed_members(digest, "clean"))
        self.assertEqual(self.status(), compact(document))
        self.assertEqual(list(json.loads(self.status()))[:26], list(self.state))

        # Files the provider did not write, its private files and its own
        # control directory do not move the identity.
        self.write("prompts/mine.md", "user prompt")
        self.write("auth.json", "{}")
        self.write("sessions/s.jsonl", "s")
        self.write(f"{CONTROL}/notes", "n")
        self.assertEqual(self.status(), compact(document))

        # A written file edited by hand is local drift: only the 14 members.
        self.write("skills/a/SKILL.md", "edited")
        drifted = target_identity(self.target, self.WRITTEN)
        self.assertNotEqual(drifted, digest)
        self.assertEqual(self.status(), compact(self.managed_members(drifted, "local_drift")))

    def test_target_scope(self):
        self.manage()
        r = run("status", "--target", self.target, "--json", "--target-scope", "project")
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(r.out, compact({
            "state": "refused", "rejected": True, "reason": "unsupported_operation",
            "detail": "--target-scope project names a target this provider publishes no projection profile for"}))
        document = json.loads(self.status("--target-scope", "user_root"))
        self.assertIsNone(document["instruction_region"])
        self.assertEqual(document["provider_state"]["drift_state"], "clean")

    def test_journal_phases(self):
        for phase, cleanup in (("prepared", "required"), ("committed", "pending")):
            journal = {"schema_version": 1, "phase": phase, "operation_id": "op-9", "operation": "install",
                       "plan_digest": ZERO, "target_precondition_digest": ZERO, "backup_ref": None}
            self.write(f"{CONTROL}/journal.json", json.dumps(journal))
            expected = self.base(target_identity(self.target, []), "unmanaged", cleanup=cleanup,
                                 journal={"phase": phase, "operation": "install", "operation_id": "op-9"})
            self.assertEqual(self.status(), compact(expected))
        self.write(f"{CONTROL}/journal.json", "{")
        r = run("status", "--target", self.target, "--json")
        self.assertEqual(json.loads(r.out)["reason"], "recovery_required")

    def add_slot(self, number, record, payload_from=None, held=None):
        slot = os.path.join(self.target, CONTROL, "backups", f"slot-{number:012d}")
        os.makedirs(slot)
        payload = os.path.join(slot, "payload")
        os.mkdir(payload)
        if payload_from:
            for name in os.listdir(payload_from):
                if name in NAMESPACES + COMPLETE:
                    src = os.path.join(payload_from, name)
                    if os.path.isdir(src):
                        shutil.copytree(src, os.path.join(payload, name))
                    else:
                        shutil.copy2(src, os.path.join(payload, name))
        with open(os.path.join(slot, "slot.json"), "w") as f:
            json.dump(dict(record, backup_ref=f"slot-{number:012d}"), f)
        if held is not None:
            with open(os.path.join(slot, "HELD"), "w") as f:
                f.write(held)

    def test_backups_compare_native_snapshots_with_the_home(self):
        self.write("AGENTS.md", "agents\n")
        self.write("skills/a/SKILL.md", "skill", 0o600)
        snapshot = native_snapshot(self.target)
        self.add_slot(1, {"schema_version": 1, "operation": "install", "operation_id": "op-1",
                          "target_identity_digest": ZERO, "setup_id": "baseline"}, held="  keep this  \n")
        self.add_slot(2, {"schema_version": 2, "operation": "backup", "operation_id": "op-2",
                          "target_identity_digest": ZERO, "native_snapshot": snapshot}, payload_from=self.target)

        def expected(target_state):
            return self.base(target_identity(self.target, []), "unmanaged", region={
                "path": "AGENTS.md", "present": True, "section_present": False, "section_sha256": None}, backups=[
                {"backup_ref": "slot-000000000002", "operation": "backup", "setup_id": None, "held": False,
                 "hold_reason": None, "native_snapshot": {
                     "digest": snapshot_digest(snapshot), "base_root": "target", "operation_id": "op-2",
                     "roots": snapshot["roots"], "excluded": snapshot["excluded"], "verification": "verified",
                     "target_state": target_state}},
                {"backup_ref": "slot-000000000001", "operation": "install", "setup_id": "baseline", "held": True,
                 "hold_reason": "keep this"},
            ])

        self.assertEqual(self.status(), compact(expected("matches")))
        for change in (lambda: self.write("skills/a/SKILL.md", "edited", 0o600),
                       lambda: self.write("prompts/new.md", "new"),
                       lambda: os.chmod(os.path.join(self.target, "AGENTS.md"), 0o600)):
            change()
            self.assertEqual(self.status(), compact(expected("differs")))


if __name__ == "__main__":
    import unittest

    unittest.main()
