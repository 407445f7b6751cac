"""Refusals met in states a user leaves behind (a change killed before its
end, a plan cancelled that cannot be, a record deleted, a forward operation
left unfinished): each is compared whole, keeps its fixed words first, then
the cause and a way out named as the command runs, and changes nothing.
The way out is then followed word for word, to an end checked on the
target's bytes."""

import json
import os
import re
import shutil
import subprocess

import crash_support as c
import failure_support as f
import support
from apply_support import CONTROL, RELEASE, STATE_FILE, info, make_bundle, run_named_reinstall_road, snapshot, write
from forward_apply_test import EDITOR, FILES, SETTINGS
from forward_lost_state_test import LOST as LOST_STATE
from forward_support import (FORWARD_CHANGED, MISMATCH, ForwardTest, compact, contribution_bundle, forward_plan,
                             plan_digest)
from support import run

PROGRAM = "tolo-setup-system"
SLOT_1, SLOT_2 = "slot-000000000001", "slot-000000000002"
GUARD = "run recovery before planning"
CANCEL_TEXT = "cancellation requires an forward configuration, software update or removal plan"
CONTRIBUTIONS = {"extensions/agent.jsonc": ("json/1", "model", SETTINGS),
                 "themes/editor.toml": ("toml/1", "agent", EDITOR)}


def outside_control(entries):
    return {k: v for k, v in entries.items() if not k.startswith(CONTROL)}


def bytes_of(target, paths):
    """What each of `paths` holds now (None when nothing stands there)."""
    held = {}
    for path in paths:
        entry = snapshot(target).get(path)
        held[path] = entry[2] if entry and entry[0] == "file" else entry and entry[0]
    return held


class RefusalCommandWayOutTest(ForwardTest):
    def setUp(self):
        super().setUp()
        write(self.target, "notes.txt", "mine\n")
        write(self.target, "settings.json", b'{"theme":"dark"}', mode=0o600)
        self.user = outside_control(snapshot(self.target))

    def cmd(self, *args):
        r = run(*args)
        self.assertEqual((r.code, r.err), (0, ""), (args, r.out))
        return r.out

    def assert_users_bytes(self):
        """Every file the user had holds the user's bytes again."""
        self.assertEqual(bytes_of(self.target, self.user), {k: v[2] if v[0] == "file" else v[0]
                                                            for k, v in self.user.items()})

    def recover_as_named(self, detail):
        """Runs the recover-operation the text names, word for word."""
        found = re.search(r"recover-operation --target (\S+) --json", detail)
        self.assertIsNotNone(found, detail)
        return json.loads(self.cmd("recover-operation", "--target", found.group(1), "--json"))

    def killed_install(self):
        """The maintenance install killed on entering its last rename, the
        journal's commit: its journal, prepared, names slot 2, which stands."""
        self.cmd("install", "baseline", "--target", self.target)
        self.before_change = outside_control(snapshot(self.target))
        install = ["install", "olvent-builder", "--target", self.target]
        image = os.path.join(self.tmp, "image")
        shutil.copytree(self.target, image, symlinks=True)
        counts = os.path.join(self.tmp, "counts")
        subprocess.run([support.BIN, *install], capture_output=True, timeout=300,
                       env={**c._env(), **c.PRELOADED, "TOLO_KILL_COUNTS": counts})
        with open(counts) as lines:
            renames = max(int(n) for name, n in (line.split() for line in lines) if name.startswith("rename"))
        shutil.rmtree(self.target)
        shutil.copytree(image, self.target, symlinks=True)
        self.assertTrue(c.was_killed(c.killed_run(install, "rename,renameat,renameat2", renames)))
        with open(self.control("journal.json")) as f:
            journal = json.load(f)
        self.assertEqual((journal["phase"], journal["backup_ref"]), ("prepared", SLOT_2))
        return journal["operation_id"]

    # Each arranges its state and gives the refused command, its exact
    # answer (stderr, or the refusal's reason and detail) and the way out,
    # which follows the answer's words and checks where they lead.
    def prepared_journal_whose_slot_stands(self):
        op = self.killed_install()
        slot = self.control("backups", SLOT_2)
        detail = (f"operation {op} is journaled as prepared; {GUARD}; recover-operation --target {self.target} --json "
                  f"puts the target back as it was before operation {op} (install), from the backup {slot} taken "
                  f"before it")

        def way_out():
            answer = self.recover_as_named(detail)
            self.assertEqual((answer["state"], answer["phase"], answer["restored_from"]),
                             ("verified", "prepared", SLOT_2))
            self.assertEqual(outside_control(snapshot(self.target)), self.before_change)
            self.cmd("install", "olvent-builder", "--target", self.target)
        return ["install", "olvent-builder", "--target", self.target], f"recovery_required: {detail}", way_out

    def committed_journal(self):
        self.cmd("install", "baseline", "--target", self.target)
        with open(os.path.join(self.target, STATE_FILE)) as f:
            state = json.load(f)
        journal = {"backup_ref": state["backup_ref"], "operation": "install", "operation_id": state["operation_id"],
                   "phase": "committed", "plan_digest": state["provider_plan_digest"], "schema_version": 1,
                   "target_precondition_digest": state["target_precondition_digest"]}
        write(self.target, os.path.join(CONTROL, "journal.json"), compact(journal))
        installed = outside_control(snapshot(self.target))
        op = state["operation_id"]
        detail = (f"operation {op} is journaled as committed; {GUARD}; recover-operation --target {self.target} "
                  f"--json confirms the change operation {op} (install) made against the provider state it recorded "
                  f"and clears the journal, changing no file of the target")

        def way_out():
            answer = self.recover_as_named(detail)
            self.assertEqual((answer["state"], answer["phase"]), ("verified", "committed"))
            self.assertFalse(os.path.lexists(self.control("journal.json")))
            self.assertEqual(outside_control(snapshot(self.target)), installed)
            self.cmd("remove", "--target", self.target)
            self.assert_users_bytes()
        return ["remove", "--target", self.target], f"recovery_required: {detail}", way_out

    def incomplete_slot(self):
        self.cmd("install", "baseline", "--target", self.target)
        slot = self.control("backups", "slot-000000000009")
        os.makedirs(os.path.join(slot, "payload"))
        detail = (f"backup slot {slot} is incomplete; {GUARD}; recover-operation --target {self.target} --json moves "
                  f"it aside into the backup archive, changing no file of the target")
        installed = outside_control(snapshot(self.target))

        def way_out():
            answer = self.recover_as_named(detail)
            self.assertEqual(answer["detail"],
                             "incomplete captures were retained in the backup archive; the target was not changed")
            self.assertFalse(os.path.lexists(slot))
            self.assertEqual(outside_control(snapshot(self.target)), installed)
            self.cmd("restore", "--backup", SLOT_1, "--target", self.target)
            self.assert_users_bytes()
        return ["restore", "--backup", SLOT_1, "--target", self.target], f"recovery_required: {detail}", way_out

    def wire_install(self):
        bundle = make_bundle(self.tmp, {"AGENTS.md": b"# setup\n"})
        answer = self.planned("install", *bundle, operation_id="op-w")
        return self.apply_args(answer, *bundle, name="wire.json"), answer["plan_digest"]

    def cancelled_backup_path_plan_never_applied(self):
        args, digest = self.wire_install()
        detail = (f"{CANCEL_TEXT}; the install plan {digest} takes a backup before its change, so it is never "
                  f"cancelled: no apply of it is unfinished here, nor is it the last change applied: a plan never "
                  f"applied changes nothing, and backups --target {self.target} lists the backups taken before each "
                  f"change, which restore --backup <ref> --target {self.target} puts back; this cancel changed "
                  f"nothing")

        def way_out():
            self.assertEqual(snapshot(self.target), self.start)
            self.assertEqual(self.cmd("backups", "--target", self.target).count("slot-"), 0)
        return args + ["--cancel"], ("unsupported_operation", detail), way_out

    def cancelled_backup_path_plan_applied(self):
        args, digest = self.wire_install()
        self.assertEqual(json.loads(self.cmd(*args))["state"], "verified")
        detail = (f"{CANCEL_TEXT}; the install plan {digest} takes a backup before its change, so it is never "
                  f"cancelled: it was applied, and restore --backup {SLOT_1} --target {self.target} puts the target "
                  f"back as it was before it, from the backup it took; this cancel changed nothing")

        def way_out():
            found = re.search(r"(restore --backup \S+ --target \S+)", detail)
            self.cmd(*found.group(1).split(" "))
            self.assert_users_bytes()
            self.assertFalse(os.path.lexists(os.path.join(self.target, "AGENTS.md")))
        return args + ["--cancel"], ("unsupported_operation", detail), way_out

    def forward_installed(self):
        write(self.target, "extensions/agent.jsonc", SETTINGS, mode=0o640)
        write(self.target, "themes/editor.toml", EDITOR)
        self.user = outside_control(snapshot(self.target))
        bundle = contribution_bundle(self.tmp, FILES, CONTRIBUTIONS)
        return bundle, self.planned("install", *bundle, "--recovery-mode", "forward", operation_id="op-1")

    def forward_remove_args(self):
        return ["plan-operation", "--target", self.target, "--json", "--operation", "remove", "--recovery-mode",
                "forward", "--provider-release-digest", RELEASE, "--operation-id", "op-2", "--expires-at",
                "2030-01-01T00:00:00.000Z"]

    def forward_remove_gives_the_users_bytes_back(self):
        planned = json.loads(self.cmd(*self.forward_remove_args()))
        self.assertEqual(self.apply(planned)["state"], "verified")
        self.assert_users_bytes()

    def provider_state_deleted_after_a_forward_install(self):
        bundle, install = self.forward_installed()
        self.assertEqual(self.apply(install, *bundle)["state"], "verified")
        state = os.path.join(self.target, STATE_FILE)
        os.remove(state)
        flags = " ".join(["--bundle", "<bundle-file>", *bundle[2:8], "--bundle-size", "<bundle-size>"])
        detail = MISMATCH + "; " + LOST_STATE.format(state=state, target=self.target, bundle=flags,
                                                     release=info()["provider_build_digest"])

        def way_out():
            applied = run_named_reinstall_road(detail, bundle[1], self.tmp)
            self.assertEqual([answer["state"] for answer in applied], ["verified", "verified"])
            self.assert_users_bytes()
        return self.forward_remove_args(), ("stale", detail), way_out

    def forward_planning_under_an_unfinished_forward_install(self):
        bundle, install = self.forward_installed()
        self.assertEqual(self.apply(install, *bundle, "--prepare")["state"], "prepared")
        detail = (f"operation op-1 is journaled as prepared; {GUARD}; forward operation op-1 has not finished, and "
                  f"recover-operation leaves it as it stands: applying its plan again finishes it, or its "
                  f"apply-operation with --cancel added cancels it, as it has made no change yet")

        def way_out():
            self.assertEqual(self.apply(install, *bundle)["state"], "verified")
            self.forward_remove_gives_the_users_bytes_back()
        return self.forward_remove_args(), ("recovery_required", detail), way_out

    def failing_once(self, args, call, named, form, onwards=False):
        """The environment that fails the first of `call`'s calls (given a
        path holding `named`) with EIO whose refusal of `args` holds `form`:
        each earlier one failed refuses in another way, or not at all.
        `onwards` fails every later one too, those given a name beneath a
        directory descriptor counted by the directory's path and the name."""
        for k in range(1, 40):
            env = {**f.PRELOADED, "TOLO_FAIL_AT": f"{call}:{k}{'+' if onwards else ''}", "TOLO_FAIL_ERRNO": "EIO",
                   "TOLO_FAIL_NAMED": named, **({"TOLO_FAIL_BENEATH": "1"} if onwards else {})}
            r = run(*args, env=env)
            if form in r.out + r.err:
                return env
        self.fail(f"no failed {call} gave {form}")

    def prepared_journal_whose_slot_cannot_be_read(self, call, failed_path, fixed):
        op = self.killed_install()
        slot = self.control("backups", SLOT_2)
        args = ["install", "olvent-builder", "--target", self.target]
        cause = f"{fixed}{failed_path}: Input/output error"
        env = self.failing_once(args, call, SLOT_2 if call == "openat" else "slot.json$", f"; {cause};")
        detail = (f"operation {op} is journaled as prepared; {GUARD}; {cause}; nothing was changed, and "
                  f"recover-operation --target {self.target} --json looks at the backups again and puts the target "
                  f"back as it was before operation {op} (install) from the backup {slot} taken before it while that "
                  f"backup stands")

        def way_out():
            answer = self.recover_as_named(detail)
            self.assertEqual((answer["state"], answer["phase"], answer["restored_from"]),
                             ("verified", "prepared", SLOT_2))
            self.assertEqual(outside_control(snapshot(self.target)), self.before_change)
            self.cmd("restore", "--backup", SLOT_1, "--target", self.target)
            self.assert_users_bytes()
        return args, f"recovery_required: {detail}", way_out, env

    def prepared_journal_whose_slot_lookup_fails(self):
        slot = self.control("backups", SLOT_2)
        return self.prepared_journal_whose_slot_cannot_be_read("openat", slot, "")

    def prepared_journal_whose_slot_record_read_fails(self):
        record = self.control("backups", SLOT_2, "slot.json")
        return self.prepared_journal_whose_slot_cannot_be_read("read", record, "cannot read ")

    def prepared_forward_install(self):
        bundle, install = self.forward_installed()
        self.assertEqual(self.apply(install, *bundle, "--prepare")["state"], "prepared")
        return bundle, install

    def forward_planning_while_the_store_cannot_be_read(self):
        bundle, install = self.prepared_forward_install()
        store = self.control("forward", "records.sqlite3")
        args = self.forward_remove_args()
        env = self.failing_once(args, "openat", "records.sqlite3$", "could not be read")
        detail = (f"operation op-1 is journaled as prepared; {GUARD}; the forward store {store} could not be read: "
                  f"disk I/O error (SQLite code 10): Input/output error, so whether it holds forward operation op-1 as "
                  f"unfinished is not known; nothing was changed: once it can be read, the same apply-operation of "
                  f"that operation's plan finishes it while the store holds it, and recover-operation --target "
                  f"{self.target} --json moves its leftovers aside into the backup archive when it does not")

        def way_out():
            self.assertEqual(self.apply(install, *bundle)["state"], "verified")
            self.forward_remove_gives_the_users_bytes_back()
        return args, ("recovery_required", detail), way_out, env

    def forward_planning_while_neither_the_store_nor_the_journal_can_be_read(self):
        # The journal that names the operation is read beneath the control
        # directory held open; a failed read is named, not taken as none.
        bundle, install = self.prepared_forward_install()
        store, journal = self.control("forward", "records.sqlite3"), self.control("journal.json")
        args = self.forward_remove_args()
        env = self.failing_once(args, "openat", self.control(), "could not be read either", onwards=True)
        detail = (f"operation op-1 is journaled as prepared; {GUARD}; the forward store {store} could not be read: "
                  f"Input/output error; {self.control()}: Input/output error, and {journal} could not be read either: "
                  f"Input/output error, so whether it holds the forward operation they belong to as unfinished is "
                  f"not known; nothing was changed: once it can be read, the same apply-operation of that "
                  f"operation's plan finishes it while the store holds it, and recover-operation --target "
                  f"{self.target} --json moves its leftovers aside into the backup archive when it does not")

        def way_out():
            self.assertEqual(self.apply(install, *bundle)["state"], "verified")
            self.forward_remove_gives_the_users_bytes_back()
        return args, ("recovery_required", detail), way_out, env

    def recovery_over_an_unfinished_forward_install(self):
        bundle, install = self.prepared_forward_install()
        detail = (f"the journal names no backup, so the pre-operation target cannot be restored; "
                  f"{self.control('journal.json')} is the journal of forward operation op-1 (install), which "
                  f"recover-operation leaves as it stands; forward operation op-1 has not finished: applying its plan "
                  f"again finishes it, or its apply-operation with --cancel added cancels it, as it has made no "
                  f"change yet")

        def way_out():
            # Taken back: the cancel named, then nothing of it is left.
            self.assertEqual(self.apply(install, *bundle, "--cancel")["state"], "cancelled")
            self.assert_users_bytes()
            self.assertEqual(json.loads(self.cmd("recover-operation", "--target", self.target, "--json"))["detail"],
                             "no journal is published; there is nothing to resolve")
        return ["recover-operation", "--target", self.target, "--json"], ("recovery_required", detail), way_out

    def forward_planning_after_the_journal_and_transaction_were_deleted(self):
        bundle, install = self.prepared_forward_install()
        os.remove(self.control("journal.json"))
        shutil.rmtree(self.control("transaction"))
        detail = (f"{FORWARD_CHANGED}; forward operation op-1 has not finished, and a target has one forward "
                  f"operation at a time: applying its plan again finishes it, or its apply-operation with --cancel "
                  f"added cancels it, as it has made no change yet")

        def way_out():
            self.assertEqual(self.apply(install, *bundle)["state"], "verified")
            self.forward_remove_gives_the_users_bytes_back()
        return self.forward_remove_args(), ("recovery_required", detail), way_out

    def test_each_refusal_names_a_command_that_gets_past_it(self):
        cases = [self.prepared_journal_whose_slot_stands, self.committed_journal, self.incomplete_slot,
                 self.cancelled_backup_path_plan_never_applied, self.cancelled_backup_path_plan_applied,
                 self.provider_state_deleted_after_a_forward_install,
                 self.forward_planning_under_an_unfinished_forward_install,
                 self.prepared_journal_whose_slot_lookup_fails, self.prepared_journal_whose_slot_record_read_fails,
                 self.forward_planning_while_the_store_cannot_be_read,
                 self.forward_planning_while_neither_the_store_nor_the_journal_can_be_read,
                 self.recovery_over_an_unfinished_forward_install,
                 self.forward_planning_after_the_journal_and_transaction_were_deleted]
        for arrange in cases:
            with self.subTest(arrange.__name__):
                self.setUp()
                self.start = snapshot(self.target)
                # The refused command runs in `env` where one is given: a
                # call failing once, which the way out then no longer meets.
                args, expected, way_out, *env = arrange()
                before = snapshot(self.target, skip_backups=True)
                r = run(*args, env=env[0] if env else None)
                if isinstance(expected, tuple):
                    self.assertEqual((r.code, r.err), (0, ""))
                    self.assertEqual(json.loads(r.out), {"state": "refused", "rejected": True,
                                                         "reason": expected[0], "detail": expected[1]})
                else:
                    self.assertEqual((r.code, r.out, r.err), (1, "", f"{PROGRAM}: {expected}\n"))
                self.assertEqual(snapshot(self.target, skip_backups=True), before)
                way_out()

    def test_the_cancel_reads_the_target_it_holds(self):
        """The cancel's answer reads the state file beneath the target it
        resolved and holds: a target renamed away while it reads, and an
        empty directory put at its path, is still the target read."""
        args, expected, _ = self.cancelled_backup_path_plan_applied()
        calls = f.logged_calls(args, self.target)
        looked = calls.index(["openat", os.path.join(self.target, CONTROL, "journal.json")])
        name = calls[looked][0]
        n = sum(1 for called, _ in calls[:looked + 1] if called == name)

        def swap():
            os.rename(self.target, self.target + ".moved")
            os.mkdir(self.target)

        code, out, err = f.stopped_at(args, self.target, f"{name}:{n}", swap)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(json.loads(out), {"state": "refused", "rejected": True, "reason": expected[0],
                                           "detail": expected[1]})


if __name__ == "__main__":
    import unittest

    unittest.main()
