"""Forward configuration from plan to completion: plan-operation with
--recovery-mode forward, apply-operation, the same apply again, the store's
rows, the written-fields ledger and the provider state file it leaves,
status afterwards, a later backup-path plan, and a forward remove that gives
the user's files back byte for byte."""

import hashlib
import json
import os
import shutil
import stat

from apply_support import (CONTROL, EXPIRES, REGION, RELEASE, STATE_FILE, plan_digest, read, run_named_reinstall_road,
                           snapshot, structured_refusal, write)
from forward_support import (CANCELLED, FORWARD_CHANGED, KEPT_ANSWERS, MISMATCH, NONE_KNOWN, SET_ASIDE,
                             STAGED_STORE_MOVED, UNREADABLE_UNDER_STAGED, ForwardTest, compact, contribution_bundle,
                             entry_image, expected_journal, forward_plan, leftovers_moved, leftovers_note,
                             staged_store_moved_aside)
from support import run, write_file
from tree_digests import target_identity

PASSPORT_ID = "01JBUNDLEPASSPORT0000000000"
SETTINGS = b'{\n  // mine\n  "theme": "dark",\n}\n'
EDITOR = b'# mine\nfont = "mono"\n\n[colors]\nbg = "black"\n\n'
FILES = {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "prompts/review.md": b"review\n",
         "extensions/agent.jsonc": b'{"model": {"name": "m"}}\n',
         "themes/editor.toml": b'[agent]\nname = "a"\n\n# tools\n[agent.tools]\nx = 1\n'}
RETAIN = "retain desired bytes until forward recovery completes; create no configuration backup"
RECORDED = "only the files this provider recorded writing go; anything else under the same root is left alone"
UNRECORDED = '{} already contains unrecorded bytes; explicit adoption is required'
# The same, for a key of the user's a bundle contributes, and for a file a
# bundle that carries contributions declares whole over one of the user's,
# with what works instead.
UNRECORDED_KEY = (UNRECORDED.replace("{}", "{0}") + "; {0} already holds {1}, which this provider did not record "
                  "contributing, and a forward change keeps no backup to give its value back from; no effect was "
                  "made; once the user has taken {1} out of {0}, plan again with a bundle whose contribution is "
                  "planned against the file as it then stands; or a bundle that contributes a key {0} does not hold "
                  "yet adds that key forward and keeps every other byte")
UNRECORDED_FILE = (UNRECORDED.replace("{}", "{0}") + "; {0} is the user's: this provider did not record writing "
                   "it, and a forward change keeps no backup to give it back from; this bundle carries "
                   "contributions, which only a forward change applies, so the backup path cannot take it; once the "
                   "user has moved {0} out of the target, keeping its bytes, the same plan-operation writes the "
                   "bundle's file in its place")
LEDGER_DISAGREES = ("{} has other owned keys in written-fields.json than the forward records show; the original "
                    "written-fields record is required")
NO_WHOLE_RECORD = ("{} is recorded as written, but neither written-fields.json nor the forward records show that "
                   "this provider wrote it whole, and a forward change keeps no backup of what it removes or "
                   "replaces, so no effect was made; the backup-path remove takes a backup first and can remove it: "
                   "run remove --target {}")
NO_WHOLE_RECORD_FORWARD = NO_WHOLE_RECORD.replace(
    "the backup-path remove takes a backup first and can remove it: run remove --target {}",
    "the provider state was written by a forward operation, which leaves written-fields.json beside it, so that "
    "record was lost: recover-operation --target {} --json rebuilds it and names the road from there")
TOOLS = b'{"tools": []}\n'
STORE_SET_ASIDE = ("the forward store could not be opened, so it was moved aside with everything in it and kept in the "
                   "backup archive, with any incomplete captures; forward changes go on with a new store, and "
                   "nothing else in the target was changed")
MALFORMED = "database disk image is malformed (SQLite code 11)"


def overwrite_store_file(path):
    with open(path, "wb") as f:
        f.write(b"not a database" * 512)


def overwrite_page(number):
    """Eight bytes of garbage at the head of a later page of the database,
    which only a read of that page meets."""
    def damage(path):
        with open(path, "r+b") as f:
            f.seek((number - 1) * 4096)
            f.write(b"\xa5" * 8)
    return damage


def zero_store_file(path):
    """What a filesystem can leave of a file after a crash: its length, and
    zeros for bytes."""
    size = os.path.getsize(path)
    with open(path, "wb") as f:
        f.write(bytes(size))


def replace_with(kind):
    """The store's directory, or one of its files, replaced by a FIFO or a
    file."""
    def damage(path):
        path = path.rstrip("/")
        shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        os.mkfifo(path) if kind == "fifo" else write_file(path, b"mine\n")
    return damage


def replace_with_directory(path):
    os.unlink(path)
    os.mkdir(path)


def kept_image(path):
    """What a move aside must keep of the store's place: the kind of entry and
    everything in it."""
    kind = stat.S_IFMT(os.lstat(path).st_mode)
    if kind != stat.S_IFREG:
        return kind, snapshot(path)  # a FIFO is never opened
    with open(path, "rb") as f:
        return kind, f.read()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class ForwardApplyTest(ForwardTest):
    def setUp(self):
        super().setUp()
        write(self.target, "notes.txt", "mine\n")
        write(self.target, "extensions/agent.jsonc", SETTINGS, mode=0o640)
        write(self.target, "themes/editor.toml", EDITOR)

    def bundle(self, settings=SETTINGS, editor=EDITOR, name="bundle.zip"):
        return contribution_bundle(self.tmp, FILES, {"extensions/agent.jsonc": ("json/1", "model", settings),
                                                     "themes/editor.toml": ("toml/1", "agent", editor)}, name=name)

    def forward_planned(self, operation, *extra, operation_id="op-1"):
        before = snapshot(self.target)
        answer = self.plan(operation, "--recovery-mode", "forward", *extra, operation_id=operation_id)
        self.assertEqual(snapshot(self.target), before, "planning changed the target")
        self.assertEqual(answer["plan"]["recovery_mode"], "forward")
        return answer

    def test_install_repeat_status_and_remove(self):
        bundle = self.bundle()
        planned = self.forward_planned("install", *bundle)
        self.assertEqual(planned["effects"], [RETAIN, RECORDED, "write the 4 declared files over the entries this "
                                              "provider owns", "write AGENTS.md", "write extensions/agent.jsonc",
                                              "write prompts/review.md", "write themes/editor.toml"])

        result = run(*self.apply_args(planned, *bundle))
        self.assertEqual((result.code, result.err), (0, ""))
        identity = target_identity(self.target, sorted(FILES))
        answer = compact({"state": "verified", "operation": "install", "plan_digest": planned["plan_digest"],
                          "expected_target_digest": planned["expected_target_digest"],
                          "target_identity_digest": identity, "backup_ref": None, "setup_id": PASSPORT_ID})
        self.assertEqual(result.out, answer + "\n")

        # Only the owned keys changed; the user's comments, keys and files stay.
        self.assertEqual(read(self.target, "extensions/agent.jsonc"),
                         b'{\n  // mine\n  "theme": "dark",\n  "model": {"name": "m"},\n}\n')
        self.assertEqual(mode(os.path.join(self.target, "extensions/agent.jsonc")), 0o640)
        # The tables come with their comment and an empty line of their own.
        self.assertEqual(read(self.target, "themes/editor.toml"), EDITOR + b"\n" + FILES["themes/editor.toml"])
        self.assertEqual(read(self.target, "AGENTS.md"), FILES["AGENTS.md"])
        self.assertEqual(read(self.target, "prompts/review.md"), FILES["prompts/review.md"])
        self.assertEqual(read(self.target, "notes.txt"), b"mine\n")

        # Completion: the ledger, the digest record and the provider state,
        # compact and 0600.
        ledger = self.control("written-fields.json")
        self.assertEqual(read(self.target, ledger),
                         b'{"extensions/agent.jsonc":["model"],"themes/editor.toml":["agent"]}')
        self.assertEqual(mode(ledger), 0o600)
        raw = read(self.target, STATE_FILE)
        state = json.loads(raw)
        self.assertEqual(raw.decode(), compact(state))
        self.assertEqual(mode(os.path.join(self.target, STATE_FILE)), 0o600)
        # The 26 members of the record; beside it, naming its bytes, what
        # each written file holds as written, and the value under each owned
        # key as written: canonical JSON, and the TOML item's text without
        # its layout and comments.
        self.assertEqual(len(state), 26)
        record_raw = read(self.target, self.control("written-digests.json"))
        record = json.loads(record_raw)
        self.assertEqual(record_raw.decode(), compact(record))
        self.assertEqual(mode(self.control("written-digests.json")), 0o600)
        self.assertEqual(record.pop("state_file"), "sha256:" + hashlib.sha256(raw).hexdigest())
        digests = record.pop("written_file_digests")
        key_digests = record.pop("written_key_digests")
        self.assertEqual(record, {})
        self.assertEqual(digests, {path: "sha256:" + hashlib.sha256(read(self.target, path)).hexdigest()
                                   for path in sorted(FILES)})
        self.assertEqual(key_digests, {
            "extensions/agent.jsonc": {"model": "sha256:" + hashlib.sha256(b'{"name":"m"}').hexdigest()},
            "themes/editor.toml": {"agent": "sha256:" + hashlib.sha256(
                b'[agent]\nname="a"\n[agent.tools]\nx=1').hexdigest()}})
        self.assertEqual((state["written_paths"], state["operation_id"], state["provider_plan_digest"],
                          state["target_precondition_digest"], state["target_identity_digest"], state["backup_ref"],
                          state["setup_stable_id"], state["drift_state"]),
                         (sorted(FILES), "op-1", planned["plan_digest"], planned["expected_target_digest"], identity,
                          None, PASSPORT_ID, "clean"))
        # The completed row keeps the ledger it left, the bundle it applied
        # and its place among the completed rows, and nothing else of its
        # context.
        [row] = self.operations()
        kept = ('{"written_fields":{"extensions/agent.jsonc":["model"],"themes/editor.toml":["agent"]},"bundle":'
                + compact({"bundle_format": bundle[3], "bundle_digest": bundle[5], "artifact_digest": bundle[7]})
                + ',"sequence":1}')
        self.assertEqual(row[3:], [kept, row[4], "completed", None, answer])
        self.assertIsNotNone(row[4])
        self.assertEqual(self.changes(), [])
        self.assertEqual((self.transaction_state(), self.journal()), (None, None))

        # The same apply answers the stored outcome and touches nothing.
        whole = snapshot(self.target, skip_backups=True)
        again = run(*self.apply_args(planned, *bundle))
        self.assertEqual((again.code, again.out, again.err), (0, answer + "\n", ""))
        self.assertEqual(snapshot(self.target, skip_backups=True), whole)

        status = json.loads(run("status", "--target", self.target, "--json").out)
        self.assertEqual((status["state"], status["target_digest"], status["drift_state"]), ("managed", identity,
                                                                                            "clean"))
        contributions = [entry for entry in status["configuration_ownership"] if entry["ownership"] != "whole"]
        self.assertEqual(contributions, [
            {"path": "extensions/agent.jsonc", "ownership": "contribution", "parser_id": "json/1",
             "ownership_keys": ["model"]},
            {"path": "themes/editor.toml", "ownership": "contribution", "parser_id": "toml/1",
             "ownership_keys": ["agent"]}])

        # The backup path cannot take back keys of a file it does not merge.
        refused = self.plan_answer("backup")
        self.assertEqual(refused, {"state": "refused", "rejected": True, "reason": "unsupported_operation",
                                   "detail": structured_refusal("extensions/agent.jsonc", self.target)})

        removal = self.forward_planned("remove", operation_id="op-2")
        self.assertEqual(removal["effects"], [
            "withdraw recorded configuration without creating a backup",
            "withdraw owned content and retain the remaining bytes at AGENTS.md",
            "withdraw owned content and retain the remaining bytes at extensions/agent.jsonc",
            "remove the recorded file prompts/review.md",
            "withdraw owned content and retain the remaining bytes at themes/editor.toml"])
        removed = self.apply(removal)
        self.assertEqual((removed["state"], removed["setup_id"]), ("verified", None))
        self.assertEqual(read(self.target, "extensions/agent.jsonc"), SETTINGS)
        self.assertEqual(read(self.target, "themes/editor.toml"), EDITOR)
        # The setup's text goes; the region stays, as the backup-path remove
        # leaves it, for a detach to take out.
        self.assertEqual(read(self.target, "AGENTS.md"), REGION.encode())
        self.assertFalse(os.path.lexists(os.path.join(self.target, "prompts/review.md")))
        self.assertEqual(read(self.target, ledger), b"{}")
        self.assertEqual(self.state()["written_paths"], [])

    def plan_answer(self, operation, *extra):
        result = run("plan-operation", "--target", self.target, "--json", "--operation", operation,
                     "--provider-release-digest", RELEASE, "--operation-id", "op-b", "--expires-at",
                     "2030-01-01T00:00:00.000Z", *extra)
        self.assertEqual(result.code, 0)
        return json.loads(result.out)

    def test_refusals_at_planning_and_at_apply(self):
        """What the change rules refuse is refused by plan-operation and,
        for a plan written by hand, by apply-operation; nothing is written."""
        user_model = b'{\n  "model": {"mine": 1}\n}\n'
        cases = [
            ("a key of the user's", {"extensions/agent.jsonc": user_model}, self.bundle(settings=user_model, name="a.zip"),
             "stale", UNRECORDED_KEY.format("extensions/agent.jsonc", "model")),
            ("a host changed since the bundle was made", {"extensions/agent.jsonc": b"{}\n"}, self.bundle(name="b.zip"),
             "stale", MISMATCH + "; the bundle's contribution to extensions/agent.jsonc was planned against other "
             "bytes than the file holds now; no effect was made; plan again with a bundle whose contribution is "
             "planned against extensions/agent.jsonc as it stands"),
            ("an unrecorded whole file", {"prompts/review.md": b"mine\n"}, self.bundle(name="c.zip"), "stale",
             UNRECORDED_FILE.format("prompts/review.md")),
        ]
        for name, files, bundle, reason, detail in cases:
            with self.subTest(name):
                for path, data in files.items():
                    write(self.target, path, data)
                refusal = {"state": "refused", "rejected": True, "reason": reason, "detail": detail}
                self.assertEqual(self.plan_answer("install", "--recovery-mode", "forward", *bundle), refusal)
                before = self.target_files()
                plan = forward_plan(self.target, "install", bundle, operation_id="op-" + hashlib.md5(
                    name.encode()).hexdigest()[:8])
                self.assert_forward_refused(plan, bundle, reason, detail)
                self.assertEqual(self.target_files(), before)
                self.assertEqual(self.changes(), [])
                for path in files:
                    os.unlink(os.path.join(self.target, path))
                write(self.target, "extensions/agent.jsonc", SETTINGS, mode=0o640)

    def test_a_lost_or_changed_ledger_never_removes_a_host(self):
        """Without its ledger entry the user's host would read as a file the
        provider wrote whole and go, comments and keys with it. The ledger
        the store kept refuses the remove at planning and a remove planned
        before the damage at apply; nothing changes."""
        bundle = self.bundle()
        self.assertEqual(self.apply(self.forward_planned("install", *bundle), *bundle)["state"], "verified")
        host = read(self.target, "extensions/agent.jsonc")
        ledger = self.control("written-fields.json")
        intact = read(self.target, ledger)
        removal = self.forward_planned("remove", operation_id="op-2")
        disagrees = LEDGER_DISAGREES.format("extensions/agent.jsonc")
        lost = ("the forward records show keys this provider owns in extensions/agent.jsonc, but written-fields.json "
                f"is absent; the record was lost: recover-operation --target {self.target} --json rebuilds it from "
                "them, and the forward change can then be planned again")
        cases = [
            ("the ledger deleted", None, lost),
            ("its entry dropped", b'{"themes/editor.toml":["agent"]}', disagrees),
            ("its entry given other keys", b'{"extensions/agent.jsonc":["theme"],"themes/editor.toml":["agent"]}',
             disagrees),
        ]
        for name, damaged, detail in cases:
            with self.subTest(name):
                refusal = {"state": "refused", "rejected": True, "reason": "stale", "detail": detail}
                if damaged is None:
                    os.unlink(ledger)
                else:
                    write(self.target, ledger, damaged, mode=0o600)
                before = snapshot(self.target, skip_backups=True)
                self.assertEqual(self.plan_answer("remove", "--recovery-mode", "forward"), refusal)
                result = run(*self.apply_args(removal, name="remove.json"))
                self.assertEqual((result.code, result.err), (0, ""))
                self.assertEqual(json.loads(result.out), refusal)
                self.assertEqual(snapshot(self.target, skip_backups=True), before)
                self.assertEqual(read(self.target, "extensions/agent.jsonc"), host)

        # With the ledger back, the same plan withdraws the keys and removes
        # the file the provider created whole.
        write(self.target, ledger, intact, mode=0o600)
        self.assertEqual(self.apply(removal)["state"], "verified")
        self.assertEqual(read(self.target, "extensions/agent.jsonc"), SETTINGS)
        self.assertFalse(os.path.lexists(os.path.join(self.target, "prompts/review.md")))

    def install_planned(self, name, files, contributions, editor=True):
        """A fresh target holding the user's files (with themes/editor.toml
        unless `editor` is false) and a forward install of `files` with
        `contributions` planned; gives the bundle flags and the plan."""
        self.target = os.path.join(self.tmp, name)
        os.mkdir(self.target)
        write(self.target, "notes.txt", "mine\n")
        write(self.target, "extensions/agent.jsonc", SETTINGS, mode=0o640)
        if editor:
            write(self.target, "themes/editor.toml", EDITOR)
        bundle = contribution_bundle(self.tmp, files, contributions, name=name + ".zip")
        return bundle, self.forward_planned("install", *bundle)

    def installed(self, name, files, contributions):
        """The same, the install applied; gives the bundle flags."""
        bundle, install = self.install_planned(name, files, contributions)
        self.assertEqual(self.apply(install, *bundle)["state"], "verified")
        return bundle

    def test_a_lost_control_directory_never_removes_what_may_be_the_users(self):
        """With the control directory gone no record tells a host the
        provider contributed keys to from a file it wrote whole. A forward
        change that would remove or rewrite one is refused, at planning and
        at apply, naming recovery, since a forward operation wrote the state
        and so left the record that was lost; the maintenance remove names
        recovery too. Recovery rebuilds the record with every such file
        unproven, and the road it names (the same install planned again,
        then the forward remove), followed as written, ends with the user's
        bytes exact and no file of the user's deleted."""
        contribution = ({"extensions/agent.jsonc": FILES["extensions/agent.jsonc"]},
                        {"extensions/agent.jsonc": ("json/1", "model", SETTINGS)})
        whole = ({"extensions/tools.json": TOOLS}, {})
        both = ({**FILES, "extensions/tools.json": TOOLS},
                {"extensions/agent.jsonc": ("json/1", "model", SETTINGS),
                 "themes/editor.toml": ("toml/1", "agent", EDITOR)})
        host_whole = {"extensions/agent.jsonc": b'{"model": 1}\n'}
        cases = [
            ("contributed", contribution, "remove", None, "extensions/agent.jsonc"),
            ("whole", whole, "remove", None, "extensions/tools.json"),
            ("both", both, "remove", None, "extensions/agent.jsonc"),
            ("rewritten", contribution, "replace", host_whole, "extensions/agent.jsonc"),
        ]
        for name, (files, contributions), operation, later, path in cases:
            with self.subTest(name):
                self.installed(name, files, contributions)
                user = {"notes.txt": b"mine\n", "extensions/agent.jsonc": SETTINGS, "themes/editor.toml": EDITOR}
                shutil.rmtree(self.control())
                before_files = self.target_files()
                recorded = {p: read(self.target, p) for p in files}
                bundle = contribution_bundle(self.tmp, later, {}, name=name + "-later.zip") if later else []
                refusal = {"state": "refused", "rejected": True, "reason": "stale",
                           "detail": NO_WHOLE_RECORD_FORWARD.format(path, self.target)}
                before = snapshot(self.target)
                self.assertEqual(self.plan_answer(operation, "--recovery-mode", "forward", *bundle), refusal)
                self.assertEqual(snapshot(self.target), before)
                # The apply opens the forward store before it derives the
                # changes, and records nothing in it.
                self.assert_forward_refused(forward_plan(self.target, operation, bundle or None), bundle, "stale",
                                            refusal["detail"])
                self.assertEqual(self.target_files(), before)
                self.assertEqual((self.operations(), os.path.lexists(self.control("written-fields.json"))),
                                 ([], False))

                removed = run("remove", "--target", self.target)
                self.assertEqual((removed.code, removed.out), (1, ""))
                self.assertTrue(removed.err.endswith(f"so the record was lost; run recover-operation --target "
                                                     f"{self.target} --json to rebuild it\n"), removed.err)
                self.assertEqual(self.target_files(), before_files)
                answer = self.recover()
                self.assertEqual((answer["state"], self.target_files()), ("verified", before_files))
                applied = run_named_reinstall_road(answer["detail"], os.path.join(self.tmp, name + ".zip"), self.tmp)
                self.assertEqual([result["state"] for result in applied], ["verified", "verified"])
                self.assertEqual({p: read(self.target, p) for p in user}, user)
                self.assertFalse(os.path.lexists(os.path.join(self.target, "extensions/tools.json")))
                self.assertEqual(self.state()["written_paths"], [])

    def test_a_record_left_still_proves_a_whole_file(self):
        """Where the ledger or the forward store survives, or the name shows
        that no ledger may own keys of a file, the forward remove goes on:
        whole files go and contributed keys are withdrawn."""
        whole = ({"extensions/tools.json": TOOLS}, {})
        both = ({"extensions/agent.jsonc": FILES["extensions/agent.jsonc"], "extensions/tools.json": TOOLS},
                {"extensions/agent.jsonc": ("json/1", "model", SETTINGS)})
        prompt = ({"prompts/review.md": FILES["prompts/review.md"]}, {})
        withdraw = "withdraw owned content and retain the remaining bytes at {}"
        remove = "remove the recorded file {}"
        cases = [
            ("ledger lost", whole, ("written-fields.json",), [remove.format("extensions/tools.json")]),
            ("store lost", both, ("forward",), [withdraw.format("extensions/agent.jsonc"),
                                             remove.format("extensions/tools.json")]),
            ("all lost", prompt, (), [remove.format("prompts/review.md")]),
        ]
        for name, (files, contributions), lost, effects in cases:
            with self.subTest(name):
                self.installed(name, files, contributions)
                lost_path = self.control(*lost)
                shutil.rmtree(lost_path) if os.path.isdir(lost_path) else os.unlink(lost_path)
                removal = self.forward_planned("remove", operation_id="op-2")
                self.assertEqual(removal["effects"],
                                 ["withdraw recorded configuration without creating a backup", *effects])
                self.assertEqual(self.apply(removal)["state"], "verified")
                self.assertEqual([read(self.target, p) for p in ("extensions/agent.jsonc", "themes/editor.toml",
                                                                 "notes.txt")], [SETTINGS, EDITOR, b"mine\n"])
                for path in files.keys() - contributions.keys():
                    self.assertFalse(os.path.lexists(os.path.join(self.target, path)), path)

    def test_a_damaged_forward_store_is_named_and_moved_aside(self):
        """Each row: damage to the store after a forward install that
        contributed one key and a forward remove planned and cancelled. A
        missing lock file stops nothing. A store that cannot be opened, or
        that SQLite finds damaged on a page only a later read meets, or one
        zeroed, or something else than a directory in its place, is refused
        by the forward remove, planned and written by hand, naming it and the
        cause; recover-operation moves it aside, kept whole, and the
        answers of the install and the cancellation stay in the store made
        anew where its rows can be read (the cancelled plan is refused as
        cancelled, never applied), or the detail says they are lost; the
        forward remove then takes the key back with the written-fields
        record, giving the user's bytes back."""
        cases = [
            ("lock file deleted", "records.lock", os.unlink, None, ""),
            ("lock file a directory", "records.lock", replace_with_directory,
             "records.lock is not a regular file with a single link of at most 268435456 bytes", KEPT_ANSWERS),
            ("database overwritten", "records.sqlite3", overwrite_store_file,
             "file is not a database (SQLite code 26)", NONE_KNOWN),
            ("page 3 overwritten", "records.sqlite3", overwrite_page(3), MALFORMED, NONE_KNOWN),
            # The index that finds an unfinished operation, which the backup
            # path reads before it changes anything.
            ("page 4 overwritten", "records.sqlite3", overwrite_page(4), MALFORMED, KEPT_ANSWERS),
            ("database zeroed", "records.sqlite3", zero_store_file, "file is not a database (SQLite code 26)",
             NONE_KNOWN),
            ("a FIFO in the store's place", "", replace_with("fifo"), "it is a FIFO, not a directory", NONE_KNOWN),
            ("a file in the store's place", "", replace_with("file"), "it is a file, not a directory", NONE_KNOWN),
        ]
        contribution = ({"extensions/agent.jsonc": FILES["extensions/agent.jsonc"]},
                        {"extensions/agent.jsonc": ("json/1", "model", SETTINGS)})
        for name, entry, damage, cause, answers in cases:
            with self.subTest(name):
                self.installed(name.replace(" ", "-"), *contribution)
                cancelled = self.forward_planned("remove", operation_id="op-cancelled")
                self.assertEqual(self.apply(cancelled, "--cancel")["state"], "cancelled")
                store = self.control("forward")
                damage(os.path.join(store, entry))
                damaged = kept_image(store)
                index = name == "page 4 overwritten"
                detail = (FORWARD_CHANGED + "; the forward store %s cannot be opened: %s; recover-operation "
                          "--target %s --json moves it aside, keeping it in the backup archive, and forward "
                          "changes then go on with a new store" % (store, cause, self.target))
                removed = run("remove", "--target", self.target)
                self.assertEqual((removed.code, removed.out, removed.err), (1, "", "tolo-setup-system: " + (
                    "recovery_required: " + detail if index else
                    "unsupported_operation: " + structured_refusal("extensions/agent.jsonc", self.target)) + "\n"))
                if cause:
                    refusal = {"state": "refused", "rejected": True, "reason": "recovery_required", "detail": detail}
                    before = snapshot(self.target, skip_backups=True)
                    # Planning reads the index that finds an unfinished
                    # operation, as the backup path and the apply do.
                    planned = self.plan_answer("remove", "--recovery-mode", "forward")
                    self.assertEqual(planned, refusal)
                    self.assert_forward_refused(forward_plan(self.target, "remove", operation_id="op-hand"), [],
                                                "recovery_required", detail)
                    self.assertEqual(snapshot(self.target, skip_backups=True), before)

                    moved_to = self.control("backups", "incomplete", "forward-0")
                    self.assertEqual(self.recover(), {
                        "state": "verified", "recovered": True, "detail": STORE_SET_ASIDE + answers,
                        "unreadable_records": [{"path": store, "moved_to": moved_to,
                                                "reason": "the forward store cannot be opened: " + cause}]})
                    self.assertEqual((kept_image(moved_to), os.path.lexists(store)), (damaged, answers != NONE_KNOWN))
                if answers != NONE_KNOWN:
                    self.assertEqual(self.operations()[0][0], "op-1")
                    again = run(*self.apply_args(cancelled))
                    self.assertEqual((again.code, json.loads(again.out)), (0, {
                        "state": "refused", "rejected": True, "reason": "stale", "detail": CANCELLED}))

                removal = self.forward_planned("remove", operation_id="op-2")
                self.assertEqual(removal["effects"], [
                    "withdraw recorded configuration without creating a backup",
                    "withdraw owned content and retain the remaining bytes at extensions/agent.jsonc"])
                self.assertEqual(self.apply(removal)["state"], "verified")
                self.assertEqual([read(self.target, p) for p in ("extensions/agent.jsonc", "notes.txt")],
                                 [SETTINGS, b"mine\n"])

    def test_a_store_reached_through_a_link_is_named_with_the_way_back(self):
        """The store's directory moved elsewhere and a link left in its place:
        nothing reads the store through it. Planning, applying and recovery
        name the link and what puts it right, and move nothing; once what it
        leads to is moved back, the forward remove takes the key back."""
        self.installed("linked", {"extensions/agent.jsonc": FILES["extensions/agent.jsonc"]},
                       {"extensions/agent.jsonc": ("json/1", "model", SETTINGS)})
        store, elsewhere = self.control("forward"), os.path.join(self.tmp, "elsewhere")
        os.rename(store, elsewhere)
        os.symlink(elsewhere, store)
        link = (f"{store} is a symbolic link, and this provider follows none in a target: move back to its place "
                "what it leads to, or move the link away if nothing stood there")
        before = snapshot(self.target, skip_backups=True)
        self.assertEqual(self.plan_answer("remove", "--recovery-mode", "forward"), {
            "state": "refused", "rejected": True, "reason": "recovery_required",
            "detail": f"{FORWARD_CHANGED}; {link}, then run the same plan-operation again"})
        self.assert_forward_refused(forward_plan(self.target, "remove", operation_id="op-hand"), [],
                                    "recovery_required", f"{FORWARD_CHANGED}; {link}, then apply the same plan again")
        recovered = run("recover-operation", "--target", self.target, "--json")
        self.assertEqual((recovered.code, json.loads(recovered.out)), (0, {
            "state": "refused", "rejected": True, "reason": "recovery_required",
            "detail": f"{FORWARD_CHANGED}; {link}; nothing was moved aside, and recover-operation --target "
                      f"{self.target} --json can then be run again"}))
        self.assertEqual(snapshot(self.target, skip_backups=True), before)

        os.unlink(store)
        os.rename(elsewhere, store)
        self.assertEqual(self.apply(self.forward_planned("remove", operation_id="op-2"))["state"], "verified")
        self.assertEqual([read(self.target, p) for p in ("extensions/agent.jsonc", "notes.txt")],
                         [SETTINGS, b"mine\n"])

    def test_a_damaged_store_under_a_staged_operation(self):
        """Each row: a forward install prepared, so that its transaction
        directory and journal stand, then its store damaged. Planning and the
        same apply name the store, the cause and what recover-operation does
        from there. When only records.lock is in the way, recovery moves that
        alone and the store's records finish the operation; when the database
        cannot be read, the operation's transaction directory and journal go
        with the store, and the same plan, which changed nothing yet, is
        admitted anew. Everything moved is kept whole, and the install and
        its remove give the user's bytes back."""
        not_a_database = "file is not a database (SQLite code 26)"
        cases = [
            ("lock file a directory", "records.lock", replace_with_directory,
             "; the forward store {store} cannot be opened: records.lock is not a regular file with a single link of "
             "at most 268435456 bytes; recover-operation --target {target} --json moves records.lock from it into the "
             "backup archive, and applying the same plan again then finishes the operation staged in it",
             "what kept the forward store from being opened was moved aside and kept in the backup archive, with "
             "any incomplete captures; the store's records are as they were, so applying the same plan again "
             "finishes the operation staged in it, and nothing else in the target was changed",
             lambda control: [{"path": os.path.join(control, "forward", "records.lock"),
                               "moved_to": os.path.join(control, "backups", "incomplete", "records.lock-0"),
                               "reason": "records.lock is not an empty regular file with a single link"}]),
            ("database overwritten", "records.sqlite3", overwrite_store_file,
             UNREADABLE_UNDER_STAGED.replace("{cause}", not_a_database), STAGED_STORE_MOVED + NONE_KNOWN,
             lambda control: staged_store_moved_aside(control, not_a_database)),
        ]
        files = {"extensions/agent.jsonc": FILES["extensions/agent.jsonc"]}
        contributions = {"extensions/agent.jsonc": ("json/1", "model", SETTINGS)}
        for name, entry, damage, note, detail, moved in cases:
            with self.subTest(name):
                bundle, install = self.install_planned(name.replace(" ", "-"), files, contributions, editor=False)
                self.assertEqual(self.apply(install, *bundle, "--prepare")["state"], "prepared")
                store = self.control("forward")
                damage(os.path.join(store, entry))
                note = note.format(store=store, target=self.target)
                moved = moved(self.control())
                kept = {entry["path"]: entry_image(entry["path"]) for entry in moved}
                before = snapshot(self.target, skip_backups=True)

                self.assertEqual(self.plan_answer("remove", "--recovery-mode", "forward"), {
                    "state": "refused", "rejected": True, "reason": "recovery_required",
                    "detail": "operation op-1 is journaled as prepared; run recovery before planning" + note})
                again = run(*self.apply_args(install, *bundle))
                self.assertEqual((again.code, json.loads(again.out), again.err), (0, {
                    "state": "refused", "rejected": True, "reason": "recovery_required",
                    "detail": FORWARD_CHANGED + note}, ""))
                self.assertEqual(snapshot(self.target, skip_backups=True), before)

                self.assertEqual(self.recover(), {"state": "verified", "recovered": True, "detail": detail,
                                                  "unreadable_records": moved})
                for entry in moved:
                    self.assertEqual(entry_image(entry["moved_to"]), kept[entry["path"]], entry["path"])

                self.assertEqual(self.apply(install, *bundle)["state"], "verified")
                self.assertEqual(read(self.target, "extensions/agent.jsonc"),
                                 b'{\n  // mine\n  "theme": "dark",\n  "model": {"name": "m"},\n}\n')
                self.assertEqual(self.apply(self.forward_planned("remove", operation_id="op-2"))["state"],
                                 "verified")
                self.assertEqual([read(self.target, p) for p in ("extensions/agent.jsonc", "notes.txt")],
                                 [SETTINGS, b"mine\n"])

    def test_files_an_install_wrote_before_every_record_was_lost(self):
        """Each row: a forward install that made every change, then lost
        every record of it (the control directory and the provider state
        gone), and a plan of it applied by hand. Only where recovery kept
        the journal of that very plan is a host holding exactly the
        bundle's key taken as the install's, and the plan then finishes the
        install even once it has expired, as the store would have finished
        it; the journal of another install kept so refuses this one. A
        forward remove afterwards gives the user's bytes back."""
        past = "2001-02-03T04:05:06.000Z"
        contributions = {"extensions/agent.jsonc": ("json/1", "model", SETTINGS),
                         "themes/editor.toml": ("toml/1", "agent", EDITOR)}
        other_host = ("; the bundle's contribution to extensions/agent.jsonc was planned against other bytes than "
                      "the file holds now; no effect was made; plan again with a bundle whose contribution is "
                      "planned against extensions/agent.jsonc as it stands")
        cases = [  # name, whose journal is kept, when the plan expires, the refusal (none: verified)
            ("no journal kept", None, EXPIRES, ("stale", MISMATCH + other_host)),
            ("no journal kept, the plan expired", None, past,
             ("stale", "this plan expired before it was applied; no effect was made")),
            ("its journal kept", "op-9", EXPIRES, None),
            ("its journal kept, the plan expired", "op-9", past, None),
            ("another install's journal kept", "op-8", EXPIRES, ("recovery_required", FORWARD_CHANGED + "; " + SET_ASIDE.format(
                operation="op-8 (install)", journal="{journal}", why=", so no other forward operation was admitted"))),
        ]
        for name, kept, expires, refusal in cases:
            with self.subTest(name):
                bundle, install = self.install_planned(name.replace(" ", "-").replace(",", ""), FILES, contributions)
                user = self.target_files()
                self.assertEqual(self.apply(install, *bundle)["state"], "verified")
                installed = self.target_files()
                shutil.rmtree(self.control())
                os.unlink(os.path.join(self.target, STATE_FILE))
                plan = forward_plan(self.target, "install", bundle, operation_id="op-9", expires=expires)
                journal = self.control("backups", "incomplete", "unfinished-journal.json-0")
                if kept:
                    written = dict(plan, operation_id=kept)
                    os.makedirs(os.path.dirname(journal), mode=0o700)
                    with open(journal, "wb") as f:
                        f.write(expected_journal(written, plan_digest(written)))
                answer = json.loads(self.forward(plan, *bundle))
                if refusal:
                    reason, detail = refusal
                    self.assertEqual(answer, {"state": "refused", "rejected": True, "reason": reason,
                                              "detail": detail.format(journal=journal)})
                    continue
                self.assertEqual(answer["state"], "verified")
                self.assertEqual({k: v for k, v in self.target_files().items() if k != STATE_FILE},
                                 {k: v for k, v in installed.items() if k != STATE_FILE})
                self.assertEqual(self.apply(self.forward_planned("remove", operation_id="op-10"))["state"], "verified")
                for path in ("extensions/agent.jsonc", "themes/editor.toml", "notes.txt"):
                    self.assertEqual(self.target_files()[path], user[path], path)

    def test_leftovers_no_operation_of_the_store_holds(self):
        """Each row: a forward journal or transaction directory that no
        operation of the forward store holds as unfinished, as a cleanup of
        the store, or a hand, leaves them. Planning, the same apply, its
        preparation and the backup path name them and recover-operation; no
        target file changes. Recovery moves them aside whole and changes
        nothing else; then a forward install and its remove give the user's
        bytes back, and a backup-path install and restore work."""
        files = {"extensions/agent.jsonc": FILES["extensions/agent.jsonc"]}
        contributions = {"extensions/agent.jsonc": ("json/1", "model", SETTINGS)}
        journal = compact({"backup_ref": None, "operation": "install", "operation_id": "op-9", "phase": "prepared",
                           "plan_digest": "p", "schema_version": 1, "target_precondition_digest": "t"})

        def store_deleted(install, bundle):
            self.assertEqual(self.apply(install, *bundle, "--prepare")["state"], "prepared")
            shutil.rmtree(self.control("forward"))

        def store_made_anew(install, bundle):
            store_deleted(install, bundle)
            self.assertEqual(json.loads(run(*self.apply_args(install, *bundle)).out)["state"], "refused")
            self.assertEqual(self.operations(), [])

        def cancelled_after(install, bundle):
            store_deleted(install, bundle)
            cancelled = json.loads(run(*self.apply_args(install, *bundle, "--cancel")).out)
            self.assertEqual(cancelled["detail"], FORWARD_CHANGED + leftovers_note(self.target, "op-1", True))
            self.assertEqual(self.operations()[0][5:7], ["completed", None])

        def stray_transaction(install, bundle):
            write(self.target, f"{CONTROL}/transaction/stray", "x")

        def unknown_journal(install, bundle):
            write(self.target, f"{CONTROL}/journal.json", journal, mode=0o600)

        installed = b'{\n  // mine\n  "theme": "dark",\n  "model": {"name": "m"},\n}\n'
        cases = [
            # name, arrange, the journal's operation, a transaction directory,
            # the identifier the install goes on under (a cancelled one is
            # never admitted again).
            ("store deleted under a staged install", store_deleted, "op-1", True, "op-1"),
            ("store made anew by a later apply", store_made_anew, "op-1", True, "op-1"),
            ("cancelled once its store was deleted", cancelled_after, "op-1", True, "op-3"),
            ("a stray transaction directory", stray_transaction, None, True, "op-1"),
            ("a journal of an operation no store recorded", unknown_journal, "op-9", False, "op-1"),
        ]
        for name, arrange, operation, transaction, install_id in cases:
            with self.subTest(name):
                bundle, install = self.install_planned(name.replace(" ", "-"), files, contributions, editor=False)
                arrange(install, bundle)
                note = leftovers_note(self.target, operation, transaction)
                guarded = ("operation %s is journaled as prepared" % operation if operation else
                           "a transaction directory remains at %s" % self.control("transaction"))
                guarded += "; run recovery before planning" + note
                detail, moved = leftovers_moved(self.control(), operation, transaction)
                kept = {entry["path"]: entry_image(entry["path"]) for entry in moved}
                untouched = self.target_files()

                self.assertEqual(self.plan_answer("remove", "--recovery-mode", "forward"), {
                    "state": "refused", "rejected": True, "reason": "recovery_required", "detail": guarded})
                for extra in ([], ["--prepare"]):
                    self.assert_forward_refused(install["plan"], [*bundle, *extra], "recovery_required",
                                                FORWARD_CHANGED + note)
                maintenance = run("install", "baseline", "--target", self.target)
                self.assertEqual((maintenance.code, maintenance.out, maintenance.err),
                                 (1, "", "tolo-setup-system: recovery_required: " + guarded + "\n"))
                self.assertEqual(self.target_files(), untouched)
                self.assertEqual({path: entry_image(path) for path in kept}, kept)
                self.assertEqual(self.rows("SELECT count(*) FROM operations WHERE active=1"), [[0]])
                # The reports name them with the same way out.
                pending = ("operation %s (install) did not finish" % operation if operation else
                           "a forward operation did not finish") + note
                self.assertIn(f"\nPending  {pending}\n", run("status", "--target", self.target).out)
                self.assertTrue(run("diff", "--target", self.target).out.endswith(f"\nNot finished: {pending}\n"))

                self.assertEqual(self.recover(), {"state": "verified", "recovered": True, "detail": detail,
                                                  "unreadable_records": moved})
                self.assertNotIn("Pending", run("status", "--target", self.target).out)
                for entry in moved:
                    self.assertEqual(entry_image(entry["moved_to"]), kept[entry["path"]], entry["path"])
                self.assertEqual(self.target_files(), untouched)
                self.assertEqual(self.plan_answer("remove", "--recovery-mode", "forward")["state"], "planned")

                if install_id != "op-1":
                    install = self.forward_planned("install", *bundle, operation_id=install_id)
                self.assertEqual(self.apply(install, *bundle)["state"], "verified")
                self.assertEqual(read(self.target, "extensions/agent.jsonc"), installed)
                self.assertEqual(self.apply(self.forward_planned("remove", operation_id="op-2"))["state"],
                                 "verified")
                self.assertEqual([read(self.target, p) for p in ("extensions/agent.jsonc", "notes.txt")],
                                 [SETTINGS, b"mine\n"])
                # The restore records a provider state of its own.
                removed = self.target_files()
                del removed[STATE_FILE]
                for command in (["install", "baseline"], ["restore"]):
                    done = run(*command, "--target", self.target)
                    self.assertEqual((done.code, done.err), (0, ""), command)
                restored = self.target_files()
                del restored[STATE_FILE]
                self.assertEqual(restored, removed)

    def test_prepared_then_applied_over_owned_state_that_changed(self):
        bundle = self.bundle()
        planned = self.forward_planned("install", *bundle)
        args = self.apply_args(planned, *bundle)
        prepared = run(*args, "--prepare")
        self.assertEqual((prepared.code, json.loads(prepared.out)["state"]), (0, "prepared"))

        # The ledger completion will write changed under the operation: the
        # apply moves it to applying and then refuses to go on.
        ledger = self.control("written-fields.json")
        write(self.target, ledger, "{}")
        user_files = self.target_files()
        self.assert_forward_refused(planned["plan"], bundle, "stale", MISMATCH)
        self.assertEqual(self.operations()[0][5], "applying")
        self.assertEqual(self.target_files(), user_files)

        # Put back as admission saw it, the same apply finishes the work, and
        # --prepare after completion answers the stored outcome.
        os.unlink(ledger)
        applied = run(*args)
        self.assertEqual((applied.code, applied.err), (0, ""))
        self.assertEqual(json.loads(applied.out)["state"], "verified")
        again = run(*args, "--prepare")
        self.assertEqual((again.code, again.out), (0, applied.out))
        self.assertEqual(self.operations()[0][5:7], ["completed", None])

if __name__ == "__main__":
    import unittest

    unittest.main()
