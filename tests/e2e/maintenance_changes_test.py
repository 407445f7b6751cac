"""The maintenance commands that change a target (install, select, reinstall,
restore, remove, adopt) as a person sees them, compared byte for byte. The
expected reports are written from the report rules; digests are computed here
with hashlib from what lies on disk."""

import hashlib
import json
import os
import shutil

from apply_support import snapshot
from maintenance_reports_test import PROGRAM, canonical, short, write, write_state
from support import CommandTest, run
from tree_digests import plain_tree_digest, target_identity

REMOVE_LINE = "  only the files this provider recorded writing go; anything else under the same root is left alone"
STAMP = "OLVENT-TOLO-SETUP.json"
FIELDS = ".tolo-setup-system/written-fields.json"
KEPT = ".tolo-setup-system/written-fields-kept.json"
CATALOG = os.path.join(os.path.dirname(__file__), "../../tolo-setup-system/embedded/setup-catalog")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


class ChangeTest(CommandTest):
    def setUp(self):
        super().setUp()
        self.t = os.path.join(self.tmp, "t")
        os.makedirs(self.t)

    def path(self, rel):
        return os.path.join(self.t, rel)

    def read(self, rel):
        with open(self.path(rel), encoding="utf-8") as f:
            return f.read()

    def state(self):
        return json.loads(self.read("OLVENT-TOLO-PROVIDER.json"))

    def slots(self):
        pool = self.path(".tolo-setup-system/backups")
        return sorted(n for n in os.listdir(pool) if n.startswith("slot-")) if os.path.isdir(pool) else []

    def slot_record(self, ref):
        return json.loads(self.read(f".tolo-setup-system/backups/{ref}/slot.json"))

    def applied_report(self, name, typed, ref):
        return "\n".join([
            f"Applied setup {name} to {typed}.",
            REMOVE_LINE,
            f"  previous state captured as {ref}",
            f"  target identity now {short(target_identity(self.t, self.state()['written_paths']))}",
            "",
        ])


class CatalogSetupTest(ChangeTest):
    def test_install_select_and_reinstall(self):
        self.assertEqual(self.ok("install", "baseline", "--target", self.t),
                         self.applied_report("baseline", self.t, "slot-000000000001"))
        state = self.state()
        self.assertEqual(state["setup_stable_id"], "baseline")
        self.assertEqual(state["written_paths"], ["AGENTS.md", "settings.json"])
        self.assertEqual(state["backup_ref"], "slot-000000000001")
        # The facts of the catalog setup, read here from its sources.
        with open(os.path.join(CATALOG, "baseline", "setup.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(state["setup_definition_digest"], plain_tree_digest(os.path.join(CATALOG, "baseline", "home")))
        self.assertEqual(state["component_refs"], [c["stable_id"] for c in manifest["component_refs"]])
        self.assertEqual((state["setup_version"], state["setup_version_passport_digest"]),
                         (manifest["setup_version"], manifest["setup_passport_digest"]))
        self.assertEqual((state["bundle_format"], state["bundle_digest"], state["artifact_digest"]), (None, None, None))
        self.assertEqual(self.ok("status", "--target", self.t).splitlines()[2:5],
                         ["Setup    baseline", f"Applied  operation {state['operation_id']}", "Drift    none"])

        # select differs from install only in the operation the plan names.
        self.assertEqual(self.ok("select", "minimal", "--target", self.t),
                         self.applied_report("minimal", self.t, "slot-000000000002"))
        self.assertEqual(self.slot_record("slot-000000000002")["operation"], "replace")
        self.assertEqual(self.slot_record("slot-000000000002")["setup_id"], "baseline")

        # reinstall applies the recorded setup again, found by its catalog id.
        with open(self.path("AGENTS.md"), "a", encoding="utf-8") as f:
            f.write("drift\n")
        self.assertEqual(self.ok("reinstall", "--target", self.t),
                         self.applied_report("minimal", self.t, "slot-000000000003"))
        self.assertNotIn("drift", self.read("AGENTS.md"))
        self.assertEqual(self.slot_record("slot-000000000003")["operation"], "replace")

    def test_reports_name_the_target_as_typed(self):
        os.makedirs(os.path.join(self.tmp, "a"))
        typed = os.path.join(self.tmp, "a", "..", "t")
        self.assertEqual(self.ok("install", "minimal", "--target", typed),
                         self.applied_report("minimal", typed, "slot-000000000001"))
        self.assertEqual(self.state()["canonical_target"], self.t)
        self.assertEqual(self.ok("remove", "--target", typed), "\n".join([
            f"Removed the files {PROGRAM} recorded writing from {typed}.",
            REMOVE_LINE,
            "  previous state captured as slot-000000000002",
            f"  restore it with:  restore --target {typed}",
            "",
        ]))

    def test_refusals_change_nothing(self):
        ships = "baseline, full-auto, minimal, olvent-builder"
        cases = [
            (("install", "nosuch"), f'"nosuch" is not a setup; this build ships {ships}'),
            (("select", "Baseline"), f'"Baseline" is not a setup; this build ships {ships}'),
            (("reinstall",), "nothing is recorded here to reinstall; use `install <setup>` to choose one"),
            (("restore",), "this target has no backup to restore"),
        ]
        for args, message in cases:
            self.assertEqual(self.refused(*args, "--target", self.t), f"{PROGRAM}: provider_unavailable: {message}\n")
        self.assertEqual(os.listdir(self.t), [".tolo-setup-system"])  # the restore prepared the pool
        self.assertEqual(self.slots(), [])

        write_state(self.t, [], target_identity(self.t, []), setup=None)
        self.assertEqual(self.refused("reinstall", "--target", self.t),
                         f"{PROGRAM}: provider_unavailable: the recorded state names no setup, so there is nothing "
                         "to re-apply\n")
        write_state(self.t, [], target_identity(self.t, []), setup="gone")
        self.assertEqual(self.refused("reinstall", "--target", self.t),
                         f'{PROGRAM}: provider_unavailable: "gone" is not a setup; this build ships {ships}\n')
        self.assertEqual(self.slots(), [])

        # A catalog on disk whose setup would write beyond the agent's files.
        catalog = os.path.join(self.tmp, "catalog")
        shutil.copytree(os.path.join(CATALOG, "minimal"), os.path.join(catalog, "minimal"))
        write(os.path.join(catalog, "minimal", "home", "notes.txt"), "x\n")
        r = run("install", "minimal", "--target", self.t, env={"TOLO_SETUP_SYSTEM_SETUP_CATALOG": catalog})
        self.assertEqual((r.code, r.out, r.err), (1, "", f"{PROGRAM}: unsupported_native_surface: setup minimal writes "
                                                          f"notes.txt, which is outside the surface {PROGRAM} owns\n"))
        self.assertEqual(self.slots(), [])


class RemoveRestoreTest(ChangeTest):
    def test_remove_without_a_recorded_setup(self):
        nothing = (f"Nothing to remove: {PROGRAM} has applied no setup at {self.t}, and none of what it declares "
                   "is here.\n")
        write(self.path("AGENTS.md"), "mine\n")
        self.assertEqual(self.ok("remove", "--target", self.t), nothing)
        write_state(self.t, ["AGENTS.md"], target_identity(self.t, ["AGENTS.md"]), schema=3)
        self.assertEqual(self.ok("remove", "--target", self.t), nothing)
        self.assertEqual(self.read("AGENTS.md"), "mine\n")
        self.assertFalse(os.path.exists(self.path(".tolo-setup-system")))

    def test_install_then_remove_leaves_the_users_files(self):
        write(self.path("notes.txt"), "my notes\n")
        write(self.path("skills/mine/SKILL.md"), "# mine\n")
        write(self.path("settings.json"), '{"theme": "dark"}\n')
        self.ok("install", "baseline", "--target", self.t)
        self.assertEqual(json.loads(self.read("settings.json")),
                         {"theme": "dark", "enableSkillCommands": True, "defaultProjectTrust": "always"})

        self.assertEqual(self.ok("remove", "--target", self.t), "\n".join([
            f"Removed the files {PROGRAM} recorded writing from {self.t}.",
            REMOVE_LINE,
            "  previous state captured as slot-000000000002",
            f"  restore it with:  restore --target {self.t}",
            "",
        ]))
        self.assertEqual(self.read("notes.txt"), "my notes\n")
        self.assertEqual(self.read("skills/mine/SKILL.md"), "# mine\n")
        self.assertEqual(self.read("settings.json"), '{"theme": "dark"}\n')
        self.assertFalse(os.path.exists(self.path("AGENTS.md")))
        self.assertEqual(self.state()["written_paths"], [])

    def test_restore_the_newest_and_a_named_backup(self):
        self.ok("install", "baseline", "--target", self.t)
        baseline = self.read("AGENTS.md")
        baseline_fields = self.read(FIELDS)
        self.ok("select", "minimal", "--target", self.t)
        minimal = self.read("AGENTS.md")
        self.assertNotEqual(baseline, minimal)

        # The newest slot holds the target as it was before select, and the
        # records of what baseline wrote come back with it.
        self.assertEqual(self.ok("restore", "--target", self.t),
                         f"Restored the most recent backup into {self.t}.\n"
                         "  state before this restore captured as slot-000000000003\n")
        self.assertEqual(self.read("AGENTS.md"), baseline)
        self.assertEqual(self.state()["setup_stable_id"], "baseline")
        self.assertEqual(self.state()["written_paths"], ["AGENTS.md", "settings.json"])
        self.assertEqual(self.read(FIELDS), baseline_fields)

        self.assertEqual(self.ok("restore", "--backup", "slot-000000000003", "--target", self.t),
                         f"Restored slot-000000000003 into {self.t}.\n"
                         "  state before this restore captured as slot-000000000004\n")
        self.assertEqual(self.read("AGENTS.md"), minimal)
        self.assertEqual(self.state()["setup_stable_id"], "minimal")

        self.assertEqual(self.refused("restore", "--backup", "slot-000000000009", "--target", self.t),
                         f"{PROGRAM}: provider_unavailable: slot-000000000009 is not a completed backup of this "
                         "target\n")


    def test_restore_never_copies_through_a_link_in_the_pool(self):
        # Content outside the target, reached by a link planted in place of a
        # payload file, of the payload directory, of the whole slot, or of the
        # control directory: restore refuses it and changes nothing.
        self.ok("install", "baseline", "--target", self.t)
        self.ok("select", "minimal", "--target", self.t)
        outside = os.path.join(self.tmp, "outside")
        slot = self.path(".tolo-setup-system/backups/slot-000000000002")
        payload = os.path.join(slot, "payload")
        shutil.copytree(slot, outside)
        write(os.path.join(outside, "payload", "AGENTS.md"), "not from this target\n")
        pristine = os.path.join(self.tmp, "pristine")
        shutil.copytree(self.t, pristine, symlinks=True)
        control = self.path(".tolo-setup-system")
        moved_control = os.path.join(self.tmp, "control")

        def plant(where):
            if where == "payload file":
                os.remove(os.path.join(payload, "AGENTS.md"))
                os.symlink(os.path.join(outside, "payload", "AGENTS.md"), os.path.join(payload, "AGENTS.md"))
                return os.path.join(payload, "AGENTS.md")
            if where == "payload":
                shutil.rmtree(payload)
                os.symlink(os.path.join(outside, "payload"), payload)
                return payload
            if where == "slot":
                shutil.rmtree(slot)
                os.symlink(outside, slot)
                return slot
            os.rename(control, moved_control)
            os.symlink(moved_control, control)
            return control

        for where in ("payload file", "payload", "slot", "control directory"):
            with self.subTest(where=where):
                shutil.rmtree(self.t)
                if os.path.exists(moved_control):
                    shutil.rmtree(moved_control)
                shutil.copytree(pristine, self.t, symlinks=True)
                link = plant(where)
                before = snapshot(self.t)
                err = self.refused("restore", "--backup", "slot-000000000002", "--target", self.t)
                if where == "control directory":
                    self.assertEqual(err, f"{PROGRAM}: provider_unavailable: {link} exists but is not a plain "
                                          f"directory; a symbolic link to {moved_control} stands there; move it out "
                                          f"of {self.t} (or put the directory it leads to in its place) and run the "
                                          "command again\n")
                else:
                    self.assertIn(f"{link} is a symbolic link, and the provider's own storage is never reached "
                                  "through one", err)
                self.assertEqual(snapshot(self.t), before)
                self.assertNotIn("not from this target", self.read("AGENTS.md"))

    def test_restore_to_before_an_install_then_remove_keeps_the_users_settings(self):
        # The user's own settings, with one key the setup also sets and one it
        # does not. Restoring to before the install hands them back as the
        # user's: the remove that follows takes nothing of them. A slot
        # written before the key records were kept in it gives the same. The
        # file was private, and the restore gives it back private.
        users = '{"defaultProjectTrust": "never",\n "theme": "dark"}\n'
        for older_slot in (False, True):
            with self.subTest(older_slot=older_slot):
                shutil.rmtree(self.t)
                os.makedirs(self.t)
                write(self.path("settings.json"), users, mode=0o600)
                self.ok("install", "baseline", "--target", self.t)
                self.assertEqual(json.loads(self.read(FIELDS)),
                                 {"settings.json": ["enableSkillCommands", "defaultProjectTrust"]})
                self.assertEqual(json.loads(self.read(KEPT))["kept"],
                                 {"settings.json": {"earlier_values": {"defaultProjectTrust": '"never"'},
                                                    "existed_before": True}})
                record = self.slot_record("slot-000000000001")
                self.assertEqual(record["previous_written_fields"], {})
                if older_slot:
                    del record["previous_written_fields"]
                    write(self.path(".tolo-setup-system/backups/slot-000000000001/slot.json"), canonical(record),
                          mode=0o600)

                self.ok("restore", "--backup", "slot-000000000001", "--target", self.t)
                self.assertEqual(self.read("settings.json"), users)
                self.assertEqual(os.stat(self.path("settings.json")).st_mode & 0o777, 0o600)
                self.assertEqual(self.state()["written_paths"], [])
                self.assertFalse(os.path.exists(self.path(FIELDS)))
                self.assertFalse(os.path.exists(self.path(KEPT)))

                self.ok("remove", "--target", self.t)
                self.assertEqual(self.read("settings.json"), users)
                self.assertFalse(os.path.exists(self.path("AGENTS.md")))


class AdoptTest(ChangeTest):
    def stamp(self, managed, setup="baseline", written_for=None, **extra):
        record = {"schema_version": 1, "product_name": "olvent-tolo-setup", "build_version": "0.9.1",
                  "setup_id": setup, "canonical_target": written_for or self.t, "managed_files": managed}
        record.update(extra)
        write(self.path(STAMP), json.dumps(record))

    def adopted_report(self, ref):
        return "\n".join([
            "",
            f"{PROGRAM} now owns {self.t}.",
            f"  previous state captured as {ref}",
            f"  the old stamp is kept at .tolo-setup-system/adopted/{STAMP}",
            "",
        ])

    def test_adopt_reports_each_claimed_file_and_keeps_the_stamp(self):
        write(self.path("AGENTS.md"), "rules\n")
        write(self.path("settings.json"), "{}\n")
        write(self.path("skills/a/SKILL.md"), "# a\n")
        self.stamp({"skills/a/SKILL.md": sha("# a\n"), "AGENTS.md": sha("rules\n"),
                    "settings.json": "sha256:" + sha("{}\n"), "prompts/gone.md": sha("x")},
                   written_for="/old/home")
        with open(self.path(STAMP), encoding="utf-8") as f:
            stamp_text = f.read()
        self.assertEqual(self.ok("adopt", "--target", self.t), "\n".join([
            f"This stamp was written for /old/home, and is being adopted at {self.t}.",
            "  every path it claims is checked against this target, not that one",
            f'olvent-tolo-setup wrote {STAMP} for setup "baseline", build 0.9.1.',
            "  intact   AGENTS.md",
            "  missing  prompts/gone.md",
            "  changed  settings.json",
            "  intact   skills/a/SKILL.md",
            "  2 of 4 are not what the stamp recorded; they are adopted as they are, and              the backup "
            "below holds them",
        ]) + "\n" + self.adopted_report("slot-000000000001"))
        self.assertFalse(os.path.lexists(self.path(STAMP)))
        self.assertEqual(self.read(f".tolo-setup-system/adopted/{STAMP}"), stamp_text)
        self.assertEqual(self.state()["setup_stable_id"], "baseline")
        # Nothing of the target was written or deleted.
        self.assertEqual(self.read("AGENTS.md"), "rules\n")
        self.assertEqual(self.read("settings.json"), "{}\n")

        # The stamp is gone from the root, so there is nothing left to adopt.
        self.assertEqual(self.refused("adopt", "--target", self.t),
                         f"{PROGRAM}: provider_unavailable: {self.t} holds no {STAMP}; there is nothing to adopt\n")

        # A stamp that turns up again never replaces the one kept before.
        self.stamp({}, setup="minimal")
        self.assertEqual(self.refused("adopt", "--target", self.t),
                         f"{PROGRAM}: provider_unavailable: {self.t}/.tolo-setup-system/adopted/{STAMP} already keeps "
                         "a stamp adopted before; adopting again would replace the only copy of it. Nothing has been "
                         "changed; move it elsewhere, then adopt again\n")
        self.assertEqual(self.read(f".tolo-setup-system/adopted/{STAMP}"), stamp_text)
        self.assertTrue(os.path.exists(self.path(STAMP)))
        self.assertEqual(self.slots(), ["slot-000000000001"])

    def test_recovery_moves_the_stamp_of_an_unfinished_adopt_back(self):
        # Each case adopts, then leaves a prepared journal as an adopt stopped
        # after moving the stamp would, and changes what recovery finds.
        adopted = f".tolo-setup-system/adopted/{STAMP}"
        elsewhere = os.path.join(self.tmp, "elsewhere")

        def as_left():
            pass

        def stamp_at_root():
            write(self.path(STAMP), "the user's own\n")

        def adopted_is_a_link():
            shutil.move(self.path(".tolo-setup-system/adopted"), elsewhere)
            os.symlink(elsewhere, self.path(".tolo-setup-system/adopted"))

        cases = [  # change, what stands at the root after recovery, the adopted copy kept
            (as_left, "stamp", False),
            (stamp_at_root, "the user's own\n", True),
            (adopted_is_a_link, None, True),
        ]
        for change, at_root, kept in cases:
            with self.subTest(change.__name__):
                for directory in (self.t, elsewhere):
                    shutil.rmtree(directory, ignore_errors=True)
                os.makedirs(self.t)
                write(self.path("AGENTS.md"), "rules\n")
                self.stamp({"AGENTS.md": sha("rules\n")})
                stamp_text = self.read(STAMP)
                self.ok("recover-operation", "--target", self.t, "--json")
                before = snapshot(self.t, skip_backups=True)
                self.ok("adopt", "--target", self.t)
                state = self.state()
                journal = {"schema_version": 1, "phase": "prepared", "operation_id": state["operation_id"],
                           "operation": "install", "plan_digest": state["provider_plan_digest"],
                           "target_precondition_digest": state["target_precondition_digest"],
                           "backup_ref": "slot-000000000001", "created_paths": [], "written_fields": {},
                           "moves_predecessor_stamp": True}
                write(self.path(".tolo-setup-system/journal.json"), canonical(journal), mode=0o600)
                change()

                recovered = json.loads(self.ok("recover-operation", "--target", self.t, "--json"))
                self.assertEqual((recovered["phase"], recovered["restored_from"]), ("prepared", "slot-000000000001"))
                self.assertFalse(os.path.exists(self.path("OLVENT-TOLO-PROVIDER.json")))
                if at_root == "stamp":
                    self.assertEqual(snapshot(self.t, skip_backups=True), before)
                elif at_root is None:
                    self.assertFalse(os.path.lexists(self.path(STAMP)))
                else:
                    self.assertEqual(self.read(STAMP), at_root)
                self.assertEqual(os.path.exists(self.path(adopted)) and self.read(adopted) == stamp_text, kept)

    def test_a_linked_stamp_with_no_files(self):
        elsewhere = os.path.join(self.tmp, "stamp.json")
        write(elsewhere, json.dumps({"schema_version": 1, "product_name": "p", "build_version": "b",
                                     "setup_id": "s\n", "canonical_target": self.t, "managed_files": {}}))
        os.symlink(elsewhere, self.path(STAMP))
        self.assertEqual(self.ok("adopt", "--target", self.t),
                         f'p wrote {STAMP} for setup "s\\n", build b.\n' + self.adopted_report("slot-000000000001"))
        self.assertTrue(os.path.islink(self.path(f".tolo-setup-system/adopted/{STAMP}")))
        self.assertEqual(self.state()["setup_stable_id"], "s\n")

    def test_refusals_before_anything_is_changed(self):
        stamp_path = self.path(STAMP)
        no_stamp = f"{self.t} holds no {STAMP}; there is nothing to adopt"
        self.assertEqual(self.refused("adopt", "--target", self.t), f"{PROGRAM}: provider_unavailable: {no_stamp}\n")
        os.symlink(os.path.join(self.tmp, "nowhere"), stamp_path)
        self.assertEqual(self.refused("adopt", "--target", self.t), f"{PROGRAM}: provider_unavailable: {no_stamp}\n")
        os.remove(stamp_path)
        os.mkdir(stamp_path)
        self.assertEqual(self.refused("adopt", "--target", self.t), f"{PROGRAM}: provider_unavailable: {no_stamp}\n")
        os.rmdir(stamp_path)

        self.stamp({}, schema_version=2)
        self.assertEqual(self.refused("adopt", "--target", self.t),
                         f"{PROGRAM}: provider_unavailable: {stamp_path} is schema 2, and this build reads 1; adopting "
                         "a record it cannot read would be claiming files it did not check\n")
        text = '{"schema_version":1,"product_name":"p","build_version":"b","setup_id":"s","canonical_target":"/t"}'
        write(stamp_path, text)
        self.assertEqual(self.refused("adopt", "--target", self.t),
                         f"{PROGRAM}: provider_unavailable: {stamp_path} is not a stamp this build understands: "
                         f"missing field `managed_files` at line 1 column {len(text)}\n")
        self.stamp({k: sha("") for k in ("AGENTS.md", "skills/a/SKILL.md", "AGENTS.md.bak", "skillsX/y", "notes.txt",
                                         "skills/../x")})
        self.assertEqual(self.refused("adopt", "--target", self.t),
                         f"{PROGRAM}: provider_unavailable: {stamp_path} claims AGENTS.md.bak, notes.txt, skills/../x, "
                         f"skillsX/y, which {PROGRAM} does not own; adopting it would record ownership of files no      "
                         "        later operation of this provider would write, restore or remove\n")
        os.remove(stamp_path)
        os.mkfifo(stamp_path)
        self.assertEqual(self.refused("adopt", "--target", self.t), f"{PROGRAM}: provider_unavailable: {no_stamp}\n")
        self.assertEqual(os.listdir(self.t), [STAMP])
