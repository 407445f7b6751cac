"""The read-only maintenance reports (list, status, diff, backups) as a person
sees them, compared byte for byte. Expected texts are written from the report
rules; digests are computed here with hashlib, independently of the program."""

import hashlib
import json
import os
import re

from apply_support import ApplyTest, info, make_bundle, read, run_named_commands
from support import CommandTest, TempDirTest, run, write_file
from tree_digests import plain_tree_digest, target_identity

PROGRAM = "tolo-setup-system"
COMPILED_CATALOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tolo-setup-system",
                                "embedded", "setup-catalog")
NAMESPACES = ["AGENTS.md", "SYSTEM.md", "APPEND_SYSTEM.md", "settings.json", "skills", "extensions", "prompts", "themes"]


def short(digest):
    return digest[:19]


def write(path, content, mode=0o644):
    """Writes a text file with the mode a person's editor would leave."""
    write_file(path, content, mode)


def wrapped(text, width=72):
    """The report's word wrap, for descriptions of ASCII words."""
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return lines + ([line] if line else [])


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def write_state(target, written, identity, setup="baseline", schema=4, operation_id="op-42", backup_ref=None):
    state = {
        "state_schema": schema, "protocol_version": 3, "provider_id": PROGRAM, "provider_version": "0.0.94",
        "provider_build_digest": "sha256:" + "1" * 64, "provider_release_digest": None, "harness_id": "tolo",
        "canonical_target": target, "target_identity_digest": identity, "setup_stable_id": setup,
        "setup_version": None, "setup_version_passport_digest": None, "setup_definition_digest": None,
        "component_refs": [], "bundle_format": None, "bundle_digest": None, "artifact_digest": None,
        "projection_profile_digest": None, "provider_plan_digest": None, "operation_id": operation_id,
        "target_precondition_digest": "sha256:" + "2" * 64, "native_ownership": NAMESPACES,
        "written_paths": written, "backup_ref": backup_ref, "previous_verified_identity": None,
        "drift_state": "clean",
    }
    write(os.path.join(target, "OLVENT-TOLO-PROVIDER.json"), canonical(state))


def slot_path(target, ref):
    return os.path.join(target, ".tolo-setup-system", "backups", ref)


def write_slot(target, ref, operation="install", setup_id=None, held=None, complete=True):
    """A slot as a capture leaves it: a payload, then the record; a hold marker when held."""
    slot = slot_path(target, ref)
    os.makedirs(os.path.join(slot, "payload"), exist_ok=True)
    if held is not None:
        write(os.path.join(slot, "HELD"), held)
    if complete:
        record = {
            "schema_version": 1, "backup_ref": ref, "operation": operation, "operation_id": "op-1",
            "target_identity_digest": "sha256:" + "3" * 64, "setup_id": setup_id,
            "setup_definition_digest": None, "previous_written_paths": [],
        }
        write(os.path.join(slot, "slot.json"), canonical(record))


class ListTest(TempDirTest):
    def catalog_setup(self, catalog, setup_id, description, files):
        write(os.path.join(catalog, setup_id, "setup.json"),
              canonical({"schema_version": 1, "id": setup_id, "description": description}))
        os.makedirs(os.path.join(catalog, setup_id, "home"), exist_ok=True)
        for name, content in files.items():
            write(os.path.join(catalog, setup_id, "home", name), content)
        return plain_tree_digest(os.path.join(catalog, setup_id, "home"))

    def list_with(self, catalog):
        return run("list", env={"TOLO_SETUP_SYSTEM_SETUP_CATALOG": catalog})

    def test_descriptions_wrap_at_72_characters(self):
        catalog = os.path.join(self.tmp, "catalog")
        ten = ["abcdefghi" + str(i) for i in range(7)]  # seven ten-character words
        long_word = "w" * 100
        alpha = self.catalog_setup(catalog, "alpha", "  ".join(ten) + "\n" + long_word + " end",
                                   {"AGENTS.md": "rules\n", "skills/a/SKILL.md": "# a\n"})
        # Characters, not bytes, are counted: 35 + 1 + 36 is exactly 72; one more wraps.
        beta = self.catalog_setup(catalog, "beta", "\u00e4" * 35 + " " + "\u00f6" * 36 + "\t\u3000x" + " " + "\u00fc" * 71,
                                  {"AGENTS.md": "b"})
        gamma = self.catalog_setup(catalog, "gamma", " \t\n ", {})
        r = self.list_with(catalog)
        self.assertEqual(r.err, "")
        self.assertEqual(r.code, 0)
        self.assertEqual(r.out, "\n".join([
            "Setups for Tolo Coding Agent (Vessant Works):",
            "",
            "  alpha",
            "      abcdefghi0 abcdefghi1 abcdefghi2 abcdefghi3 abcdefghi4 abcdefghi5",
            "      abcdefghi6",
            "      " + long_word,
            "      end",
            f"      2 files, definition {short(alpha)}",
            "  beta",
            "      " + "\u00e4" * 35 + " " + "\u00f6" * 36,
            "      x",
            "      " + "\u00fc" * 71,
            f"      1 files, definition {short(beta)}",
            "  gamma",
            f"      0 files, definition {short(gamma)}",
            "",
            "Install one with:  install <id> --target <absolute-directory>",
            "",
        ]))

    def test_compiled_in_catalog_is_listed_from_memory(self):
        # The program's own catalog, described here from its source files.
        expected = ["Setups for Tolo Coding Agent (Vessant Works):", ""]
        for setup in sorted(os.listdir(COMPILED_CATALOG)):
            with open(os.path.join(COMPILED_CATALOG, setup, "setup.json"), encoding="utf-8") as f:
                description = json.load(f)["description"]
            home = os.path.join(COMPILED_CATALOG, setup, "home")
            files = sum(len(names) for _, _, names in os.walk(home))
            expected += [f"  {setup}", *("      " + line for line in wrapped(description)),
                         f"      {files} files, definition {short(plain_tree_digest(home))}"]
        expected += ["", "Install one with:  install <id> --target <absolute-directory>", ""]
        # Nothing is unpacked to be listed, so a temporary directory where
        # nothing can be made does not matter, with no catalog variable or
        # with one naming no directory.
        unusable = os.path.join(self.tmp, "not-a-directory")
        write(unusable, "")
        for env in ({"TMPDIR": unusable}, {"TMPDIR": unusable, "TOLO_SETUP_SYSTEM_SETUP_CATALOG": unusable}):
            r = run("list", env=env, cwd=self.tmp)
            self.assertEqual((r.code, r.err), (0, ""))
            self.assertEqual(r.out, "\n".join(expected))

    def test_empty_catalog(self):
        catalog = os.path.join(self.tmp, "empty")
        os.makedirs(catalog)
        r = self.list_with(catalog)
        self.assertEqual((r.code, r.out, r.err), (0, "tolo-setup-system: no setups in the catalog.\n", ""))


class StatusTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "target")
        os.makedirs(self.target)

    def test_target_without_state(self):
        write(os.path.join(self.target, "AGENTS.md"), "not ours")
        r = run("status", "--target", self.target)
        empty = "sha256:" + hashlib.sha256(b"").hexdigest()
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(r.out, "\n".join([
            f"Target   {self.target}",
            f"Identity {short(empty)}",
            "Setup    none applied by tolo-setup-system",
            "Backups  0",
            "",
        ]))
        self.assertFalse(os.path.exists(os.path.join(self.target, ".tolo-setup-system")))

    def test_recorded_setup_and_drift(self):
        write(os.path.join(self.target, "AGENTS.md"), "rules\n")
        write(os.path.join(self.target, "skills/a/SKILL.md"), "# a\n")
        write(os.path.join(self.target, "auth.json"), "secret")
        written = ["AGENTS.md", "skills/a"]
        identity = target_identity(self.target, written)
        write_state(self.target, written, identity)
        write_slot(self.target, "slot-000000000001")
        write_slot(self.target, "slot-000000000002")
        write_slot(self.target, "slot-000000000003", complete=False)

        head = [f"Target   {self.target}", f"Identity {short(identity)}", "Setup    baseline", "Applied  operation op-42"]
        r = run("status", "--target", self.target)
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(r.out, "\n".join(head + ["Drift    none", "Backups  2", ""]))

        # A private file changing is no drift; a written file changing is.
        write(os.path.join(self.target, "auth.json"), "rotated")
        self.assertEqual(run("status", "--target", self.target).out, r.out)
        write(os.path.join(self.target, "skills/a/SKILL.md"), "# changed\n")
        changed = target_identity(self.target, written)
        r = run("status", "--target", self.target)
        self.assertEqual(r.out, "\n".join([
            f"Target   {self.target}",
            f"Identity {short(changed)}",
            "Setup    baseline",
            "Applied  operation op-42",
            "Drift    the target has changed since it was applied",
            "         run `diff` to see where, or `reinstall` to put it back",
            "Backups  2",
            "",
        ]))

    def test_state_without_setup(self):
        identity = target_identity(self.target, [])
        write_state(self.target, [], identity, setup=None)
        r = run("status", "--target", self.target)
        self.assertEqual(r.out.splitlines()[2], "Setup    none \u2014 the last operation named no setup")

    def test_state_of_another_schema_is_refused_before_any_line(self):
        write_state(self.target, [], "sha256:x", schema=3)
        r = run("status", "--target", self.target)
        self.assertEqual((r.code, r.out), (1, ""))
        self.assertEqual(r.err, (
            f"{PROGRAM}: unsupported_operation: an operation acts on the files this provider recorded writing, and "
            f"{self.target} holds a state file written before this build recorded them. Refused rather than widened "
            f"to {', '.join(NAMESPACES)} whole. Reinstall to establish a record, or point --target at this "
            "product's own configuration home.\n"))

    def test_root_target_without_control_directory(self):
        """A target of / is read like any other: with no control directory
        there, nothing is pending and no backup stands."""
        control = "/.tolo-setup-system"
        if os.path.lexists(control) or os.path.lexists("/OLVENT-TOLO-PROVIDER.json"):
            self.skipTest("this machine's / holds the provider's own records")
        r = run("status", "--target", "/")
        empty = "sha256:" + hashlib.sha256(b"").hexdigest()
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(r.out, "\n".join([
            "Target   /",
            f"Identity {short(empty)}",
            "Setup    none applied by tolo-setup-system",
            "Backups  0",
            "",
        ]))
        self.assertFalse(os.path.lexists(control))

    def test_missing_target_fails_in_every_report(self):
        missing = os.path.join(self.tmp, "missing")
        for word in ("status", "diff", "backups"):
            r = run(word, "--target", missing)
            self.assertEqual((r.code, r.out), (1, ""), word)
            self.assertEqual(r.err, f"{PROGRAM}: provider_unavailable: target {missing} cannot be inspected: "
                                    "No such file or directory\n", word)


class DiffTest(CommandTest):
    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "target")
        os.makedirs(self.target)

    def diff(self):
        return self.ok("diff", "--target", self.target)

    def test_nothing_to_compare(self):
        nothing = "Nothing to compare: tolo-setup-system has applied no setup here.\n"
        self.assertEqual(self.diff(), nothing)
        write_state(self.target, [], "sha256:x", schema=3)
        self.assertEqual(self.diff(), nothing)

    def test_changed_target_shows_namespaces(self):
        write(os.path.join(self.target, "AGENTS.md"), "rules\n")
        os.makedirs(os.path.join(self.target, "real-skills"))
        os.symlink("real-skills", os.path.join(self.target, "skills"))
        os.symlink("nowhere.json", os.path.join(self.target, "settings.json"))
        written = ["AGENTS.md"]
        recorded = target_identity(self.target, written)
        write_state(self.target, written, recorded)
        self.assertEqual(self.diff(), "The target matches the setup recorded in it.\n")

        write(os.path.join(self.target, "AGENTS.md"), "edited\n")
        observed = target_identity(self.target, written)
        presence = {"AGENTS.md": "present", "skills": "present"}
        self.assertEqual(self.diff(), "\n".join([
            "The target has changed since baseline was applied.",
            f"  recorded {short(recorded)}",
            f"  observed {short(observed)}",
            "",
            "This provider owns:",
        ] + [f"  {presence.get(name, 'absent ')}  {name}" for name in NAMESPACES] + [
            "",
            "`reinstall` puts the recorded setup back. Everything else is left alone.",
            "",
        ]))

    def test_changed_target_without_setup_id(self):
        write(os.path.join(self.target, "AGENTS.md"), "rules\n")
        # A recorded text is cut after 19 bytes only where no character would be split.
        for recorded, shown in (("sha256:" + "0" * 12 + "\u00e9" * 3, "sha256:" + "0" * 12),
                                ("sha256:" + "0" * 11 + "\u00e9" * 3, "sha256:" + "0" * 11 + "\u00e9" * 3)):
            write_state(self.target, ["AGENTS.md"], recorded, setup=None)
            lines = self.diff().splitlines()
            self.assertEqual(lines[:2], ["The target has changed since the recorded setup was applied.",
                                         f"  recorded {shown}"])
            # reinstall refuses a state that names no setup: it is not named.
            self.assertEqual(lines[-1], "The recorded state names no setup, so there is nothing to re-apply.")


    def test_changed_target_of_a_setup_the_catalog_lacks(self):
        """A setup recorded by id alone, as adopt records an old stamp's,
        that the catalog lacks: reinstall could not find it, so status and
        diff name no command and say that nothing re-applies it."""
        write(os.path.join(self.target, "AGENTS.md"), "rules\n")
        write_state(self.target, ["AGENTS.md"], target_identity(self.target, ["AGENTS.md"]), setup="legacy")
        write(os.path.join(self.target, "AGENTS.md"), "edited\n")
        self.assertEqual(self.ok("status", "--target", self.target).splitlines()[4:6], [
            "Drift    the target has changed since it was applied",
            '         run `diff` to see where; the recorded setup "legacy" is not in the setup catalog, so nothing '
            "re-applies it"])
        self.assertEqual(self.diff().splitlines()[-1],
                         'The recorded setup "legacy" is not in the setup catalog, so nothing re-applies it.')


class BackupsTest(CommandTest):
    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "target")
        os.makedirs(self.target)

    def backups(self):
        return self.ok("backups", "--target", self.target)

    def test_no_backups_creates_nothing(self):
        self.assertEqual(self.backups(), "No backups. One is captured before every change.\n")
        self.assertFalse(os.path.exists(os.path.join(self.target, ".tolo-setup-system")))

    def test_no_backups_says_what_captures_one(self):
        """A forward change (its state names no backup) captures none; the
        backup path's state names the slot it captured, gone since."""
        every = "No backups. One is captured before every change.\n"
        forward = "No backups. Forward changes capture none; one is captured before every other change.\n"
        for label, backup_ref, expected in (("written forward", None, forward),
                                            ("written on the backup path", "slot-000000000001", every)):
            with self.subTest(label):
                write_state(self.target, [], target_identity(self.target, []), backup_ref=backup_ref)
                self.assertEqual(self.backups(), expected)

    def test_slots_newest_first_with_holds(self):
        write_slot(self.target, "slot-000000000001", operation="remove", held="  release train\n")
        write_slot(self.target, "slot-000000000002", setup_id="baseline")
        write_slot(self.target, "slot-000000000003", held="", complete=False)
        write_slot(self.target, "slot-000000000010", operation="restore", held=" \t ")
        self.assertEqual(self.backups(), "\n".join([
            f"Backups of {self.target}, newest first:",
            "",
            "  slot-000000000010  (restored by default)  (held: no reason recorded)",
            "      before restore, setup none",
            "  slot-000000000002",
            "      before install, setup baseline",
            "  slot-000000000001  (held: release train)",
            "      before remove, setup none",
            "",
            "Restore a specific one with:  restore --backup <ref> --target <dir>",
            "",
        ]))

    def test_corrupt_record_is_refused_until_recovery_sets_it_aside(self):
        write_slot(self.target, "slot-000000000001")
        damaged = slot_path(self.target, "slot-000000000002")
        write(os.path.join(damaged, "slot.json"), "{")
        write(os.path.join(damaged, "payload", "AGENTS.md"), "kept")
        refusal = (f"{damaged}/slot.json does not parse as a backup record; run recover-operation --target {self.target} "
                   "--json to move the slot aside")
        r = run("backups", "--target", self.target)
        self.assertEqual((r.code, r.out), (1, ""))
        self.assertEqual(r.err, f"{PROGRAM}: provider_unavailable: {refusal}\n")
        r = run("plan-operation", "--target", self.target, "--json", "--operation", "restore",
                "--provider-release-digest", "sha256:" + "7" * 64, "--operation-id", "op-1",
                "--expires-at", "2030-01-01T00:00:00.000Z")
        self.assertEqual(json.loads(r.out), {"state": "refused", "rejected": True, "reason": "provider_unavailable",
                                             "detail": refusal})

        moved_to = os.path.join(self.target, ".tolo-setup-system", "backups", "incomplete", "slot-000000000002-0")
        self.assertEqual(json.loads(self.ok("recover-operation", "--target", self.target, "--json")), {
            "state": "verified", "recovered": True,
            "detail": "backup slots whose record cannot be read were moved aside with everything in them and kept "
                      "in the backup archive, with any incomplete captures; the target was not changed",
            "unreadable_backups": [{"backup_ref": "slot-000000000002", "moved_to": moved_to,
                                    "reason": f"{damaged}/slot.json does not parse as a backup record"}]})
        with open(os.path.join(moved_to, "payload", "AGENTS.md")) as f:
            self.assertEqual(f.read(), "kept")
        self.assertIn("  slot-000000000001  (restored by default)", self.backups())

        # The number stays the moved slot's: the next capture takes the one
        # after it, and a restore by that name says where it was kept.
        self.ok("install", "minimal", "--target", self.target)
        self.assertIn("  slot-000000000003", self.backups())
        r = run("restore", "--backup", "slot-000000000002", "--target", self.target)
        self.assertEqual((r.code, r.out), (1, ""))
        self.assertEqual(r.err, f"{PROGRAM}: provider_unavailable: slot-000000000002 is not a completed backup of this "
                                f"target; recovery moved it aside with everything in it, its record unreadable, to "
                                f"{moved_to}, where its payload holds the target's files as they stood before the "
                                "change it preceded\n")

def bundle_road(target, flags):
    """The replace of the recorded bundle (its flags), written out in full."""
    release = info()["provider_build_digest"]
    given = dict(zip(flags[0::2], flags[1::2]))
    named = (f"--bundle <bundle-file> --bundle-format {given['--bundle-format']} --bundle-digest "
             f"{given['--bundle-digest']} --artifact-digest {given['--artifact-digest']} --bundle-size <bundle-size>")
    return (f"plan-operation --target {target} --json --operation replace {named} --provider-release-digest {release} "
            f"--operation-id <operation-id> --expires-at <expires-at>, then apply-operation --target {target} --json "
            f"--plan <plan-file> --plan-digest <plan-digest> --provider-release-digest {release} {named}; the "
            "placeholders are the caller's: <bundle-file> the bundle of that digest and <bundle-size> its size in "
            "bytes, <operation-id> a new operation identifier, <expires-at> a time to come such as "
            "2030-01-01T00:00:00.000Z, <plan-file> a file holding the \"plan\" member of plan-operation's answer and "
            "<plan-digest> that answer's \"plan_digest\"")


class RecordedSetupRoadTest(ApplyTest):
    """After a recorded file changes, status and diff name what puts the
    recorded setup back, and that command, run as printed, puts it back."""

    def report(self, word):
        r = run(word, "--target", self.target)
        self.assertEqual((r.code, r.err), (0, ""), word)
        return r.out.splitlines()

    def test_the_named_road_runs_as_printed(self):
        def catalog(test, number):
            test.assertEqual(run("install", "minimal", "--target", test.target).code, 0)
            return None

        def bundle(*mode):
            def install(test, number):
                flags = make_bundle(test.tmp, {"AGENTS.md": b"# setup v0\n", "prompts/review.md": b"review\n"},
                                    name=f"bundle-{number}.zip")
                test.assertEqual(test.apply(test.plan("install", *mode, *flags), *flags)["state"], "verified")
                return flags
            return install

        rows = [("a catalog setup", catalog), ("a bundle on the backup path", bundle()),
                ("a bundle applied forward", bundle("--recovery-mode", "forward"))]
        for number, (label, install) in enumerate(rows):
            with self.subTest(label):
                self.target = os.path.join(self.tmp, f"target-{number}")
                os.mkdir(self.target)
                flags = install(self, number)
                before = read(self.target, "AGENTS.md")
                write(os.path.join(self.target, "AGENTS.md"), "edited\n")
                road = bundle_road(self.target, flags) if flags else None
                status = self.report("status")
                self.assertEqual(status[4:6], [
                    "Drift    the target has changed since it was applied",
                    f"         run `diff` to see where, or the replace of its bundle to put it back: {road}" if road
                    else "         run `diff` to see where, or `reinstall` to put it back"])
                self.assertEqual(self.report("diff")[-1],
                                 f"The replace of its bundle puts the recorded setup back: {road}. Everything else "
                                 "is left alone." if road
                                 else "`reinstall` puts the recorded setup back. Everything else is left alone.")
                if road:
                    # reinstall reads only the catalog: its refusal names the
                    # same road, and changes nothing.
                    setup = json.loads(read(self.target, "OLVENT-TOLO-PROVIDER.json"))["setup_stable_id"]
                    refused = run("reinstall", "--target", self.target)
                    self.assertEqual((refused.code, refused.out, refused.err), (1, "", (
                        f"{PROGRAM}: provider_unavailable: \"{setup}\" is not a setup; this build ships baseline, "
                        "full-auto, minimal, olvent-builder; the recorded setup came from a bundle, which this surface "
                        f"never takes, and the replace of that bundle puts it back: {road}\n")))
                    self.assertEqual(self.report("status"), status)
                    named = re.search(r"(plan-operation .*?), then (apply-operation .*?); the placeholders", status[5])
                    filled = [named.group(i).replace("<bundle-file>", flags[1]).replace("<bundle-size>", flags[-1])
                              for i in (1, 2)]
                    self.assertEqual(run_named_commands(*filled, self.tmp, f"op-again-{number}")["state"], "verified")
                else:
                    self.assertEqual(run("reinstall", "--target", self.target).code, 0)
                self.assertEqual(self.report("status")[4], "Drift    none")
                self.assertEqual(read(self.target, "AGENTS.md"), before)


if __name__ == "__main__":
    import unittest
    unittest.main()
