"""A maintenance install killed once its journal names the slot captured
before it, and that slot then deleted, moved away, or something else put at
its name: every command that meets the journal says what stands there and
what gets out, recover-operation moves nothing until the slot is back or
proven gone, and every way out ends with an install that works and the
user's own bytes kept."""

import json
import os
import shutil
import subprocess
import unittest

import crash_support as c
import failure_support as f
import support
from apply_support import CONTROL, snapshot
from gone_slot_support import AGENTS, SETTINGS, baseline_over_user_files, standing
from support import run, write_file

PROGRAM = "tolo-setup-system"
SLOT_1, SLOT_2 = "slot-000000000001", "slot-000000000002"
LINKED = " is a symbolic link, and the provider's own storage is never reached through one"


def unstaged(root, skip_backups=False):
    """The snapshot of `root` without the staging file the kill left beside
    the journal, which every recovery clears first, whatever it answers."""
    entries = snapshot(root, skip_backups)
    entries.pop(os.path.join(CONTROL, ".journal.json.staging"), None)
    return entries


def left_as_it_stands(operation):
    return f"and the target stays as the interrupted {operation} left it, each file whole, old or new"


class JournaledSlotTest(unittest.TestCase):
    """One target, built once: the user's files, baseline installed (slot 1),
    then olvent-builder's install killed on entering its last rename, the
    journal's commit, so that its journal, prepared, names slot 2 and every
    file it writes already stands."""

    @classmethod
    def setUpClass(cls):
        baseline_over_user_files(cls)
        cls.installed = cls.save("installed")
        counts = os.path.join(cls.tmp, "counts")
        install = ["install", "olvent-builder", "--target", cls.target]
        subprocess.run([support.BIN, *install], capture_output=True, timeout=300,
                       env={**c._env(), **c.PRELOADED, "TOLO_KILL_COUNTS": counts})
        # Each kind of rename is counted apart; the journal's commit is the
        # last call of the kind the change makes most.
        with open(counts) as lines:
            renames = max(int(n) for name, n in (line.split() for line in lines) if name.startswith("rename"))
        cls.reset(cls.installed)
        assert c.was_killed(c.killed_run(install, "rename,renameat,renameat2", renames))
        with open(os.path.join(cls.target, CONTROL, "journal.json"), "rb") as journal:
            cls.journal_bytes = journal.read()
        cls.journal = json.loads(cls.journal_bytes)
        assert (cls.journal["phase"], cls.journal["backup_ref"]) == ("prepared", SLOT_2), cls.journal
        cls.killed = cls.save("killed")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @classmethod
    def save(cls, name):
        image = os.path.join(cls.tmp, "image-" + name)
        shutil.copytree(cls.target, image, symlinks=True)
        return image

    @classmethod
    def reset(cls, image):
        shutil.rmtree(cls.target)
        shutil.copytree(image, cls.target, symlinks=True)

    def setUp(self):
        self.reset(self.killed)
        self.outside = os.path.join(self.tmp, "outside")
        shutil.rmtree(self.outside, ignore_errors=True)
        os.mkdir(self.outside)
        self.slot = os.path.join(self.target, CONTROL, "backups", SLOT_2)
        self.aside = os.path.join(self.outside, SLOT_2)

    # What the answers say, written out here from the messages' rules.
    def way_out(self):
        op = self.journal["operation_id"]
        return (f"the journal of operation {op} names it as the backup taken before that install: with the slot "
                f"directory put back at {self.slot} in its place, recover-operation --target {self.target} --json "
                f"puts the target back as it was before; with it moved away and nothing in its place, "
                f"recover-operation --target {self.target} --json moves the journal aside, "
                + left_as_it_stands("install"))

    def guard_refusal(self, what):
        op = self.journal["operation_id"]
        if what is None:
            note = (f"{self.slot} does not exist, so the target can no longer be put back as it was before operation "
                    f"{op} (install): recover-operation --target {self.target} --json moves the journal aside into "
                    f"the backup archive, changing nothing else, " + left_as_it_stands("install"))
        else:
            note = f"{self.slot} is {what}, and {self.way_out()}"
        return (f"{PROGRAM}: recovery_required: operation {op} is journaled as prepared; run recovery before "
                f"planning; {note}\n")

    def journal_set_aside(self, gone="does not exist"):
        op = self.journal["operation_id"]
        journal = os.path.join(self.target, CONTROL, "journal.json")
        return {"state": "verified", "recovered": True,
                "detail": f"{self.slot}, the backup taken before operation {op} (install), {gone}, so the "
                          f"target can no longer be put back as it was before it: the journal was moved aside and "
                          f"kept in the backup archive, and nothing else in the target was changed; the target "
                          f"stands as the interrupted install left it{standing(self.target, self.journal, self.installed)}; "
                          f"planning and applying go on from the target as it stands",
                "unreadable_records": [{
                    "path": journal, "moved_to": os.path.join(self.target, CONTROL, "backups", "incomplete",
                                                              "journal.json-0"),
                    "reason": f"the journal of operation {op} (install), whose backup {self.slot} {gone}"}]}

    def recover(self):
        r = run("recover-operation", "--target", self.target, "--json")
        self.assertEqual((r.code, r.err), (0, ""))
        return json.loads(r.out)

    def listing_commands(self):
        return [["status"], ["backups"], ["hold", "--backup", SLOT_1], ["release", "--backup", SLOT_1]]

    def assert_serves_again_with_the_users_bytes(self):
        """status, backups, hold and release answer; install and remove work;
        the restore of the first slot gives the user's own bytes back."""
        for args in self.listing_commands():
            r = run(*args, "--target", self.target)
            self.assertEqual((r.code, r.err), (0, ""), args)
        for args in (["install", "baseline"], ["remove"]):
            r = run(*args, "--target", self.target)
            self.assertEqual((r.code, r.err), (0, ""), args)
        with open(os.path.join(self.target, "settings.json"), "rb") as settings:
            self.assertEqual(settings.read(), SETTINGS)
        r = run("restore", "--backup", SLOT_1, "--target", self.target)
        self.assertEqual((r.code, r.err), (0, ""))
        for name, content in (("settings.json", SETTINGS), ("AGENTS.md", AGENTS)):
            with open(os.path.join(self.target, name), "rb") as kept:
                self.assertEqual(kept.read(), content, name)

    def test_a_slot_gone_or_replaced_has_a_way_out(self):
        cases = [  # name, what is done to the slot, what the answers then say stands at its name (None: nothing)
            ("deleted", lambda: shutil.rmtree(self.slot), None),
            ("moved away", lambda: os.rename(self.slot, self.aside), None),
            ("moved away, a link to it left", lambda: (os.rename(self.slot, self.aside), os.symlink(self.aside, self.slot)),
             "a symbolic link to {aside}"),
            ("deleted, a link left", lambda: (shutil.rmtree(self.slot), os.symlink(self.aside, self.slot)),
             "a symbolic link to {aside}"),
            ("a FIFO", lambda: (shutil.rmtree(self.slot), os.mkfifo(self.slot)), "a FIFO"),
            ("a file", lambda: (shutil.rmtree(self.slot), write_file(self.slot, "{}")), "a file"),
        ]
        for name, damage, stands in cases:
            with self.subTest(name):
                self.setUp()
                damage()
                what = stands and stands.format(aside=self.aside)
                before, outside = unstaged(self.target), snapshot(self.outside)
                r = run("install", "baseline", "--target", self.target)
                self.assertEqual((r.code, r.out, r.err), (1, "", self.guard_refusal(what)))
                # Only a link fails the listings, as any linked slot does;
                # that one is the journal's, which recovery does not move.
                for args in self.listing_commands():
                    r = run(*args, "--target", self.target)
                    if what and what.startswith("a symbolic link"):
                        self.assertEqual((r.code, r.err), (1, f"{PROGRAM}: digest_mismatch: {self.slot}{LINKED}; "
                                                              f"{self.way_out()}\n"), args)
                    else:
                        self.assertEqual((r.code, r.err), (0, ""), args)
                if what:
                    self.assertEqual(self.recover(), {
                        "state": "refused", "rejected": True, "reason": "digest_mismatch",
                        "detail": f"backup {SLOT_2} is absent or incomplete; {self.slot} is {what}, and "
                                  + self.way_out()})
                    self.assertEqual(unstaged(self.target), before)
                    # The way out: what stands there moved away.
                    os.remove(self.slot)
                self.assertEqual(snapshot(self.outside), outside)
                kept = unstaged(self.target, skip_backups=True)
                self.assertEqual(self.recover(), self.journal_set_aside())
                with open(os.path.join(self.target, CONTROL, "backups", "incomplete", "journal.json-0"), "rb") as j:
                    self.assertEqual(j.read(), self.journal_bytes)
                del kept[os.path.join(CONTROL, "journal.json")]
                # The notes of the files the change placed go with its journal.
                kept.pop(os.path.join(CONTROL, "journal.placed"), None)
                self.assertEqual(snapshot(self.target, skip_backups=True), kept)
                self.assert_serves_again_with_the_users_bytes()

    def test_every_report_names_the_unfinished_install_and_its_way_out(self):
        """status, diff, backups, hold and release say which operation did
        not finish and what ends it, the slot's state included, and backups
        restores no slot by default while restore is refused; the way out
        named, run as printed, ends it."""
        op = self.journal["operation_id"]
        recover = f"recover-operation --target {self.target} --json"
        gone = (f"{self.slot} does not exist, so the target can no longer be put back as it was before operation "
                f"{op} (install): {recover} moves the journal aside into the backup archive, changing nothing "
                "else, " + left_as_it_stands("install"))
        cases = [  # name, what is done to the slot, the note, the target after
            ("the slot standing", lambda: None,
             f"operation {op} (install) did not finish, and what the target and its records show of it is not "
             f"final: {recover} puts the target back as it was before it", "installed"),
            ("the slot deleted", lambda: shutil.rmtree(self.slot), f"operation {op} (install) did not finish, and "
             + gone, "killed"),
            ("a file in the slot's place", lambda: (shutil.rmtree(self.slot), write_file(self.slot, "{}")),
             f"operation {op} (install) did not finish, and {self.slot} is a file, and {self.way_out()}", None),
        ]
        for name, damage, note, after in cases:
            with self.subTest(name):
                self.setUp()
                damage()
                outputs = {}
                for args in (["status"], ["diff"], ["backups"], *self.listing_commands()[2:]):
                    r = run(*args, "--target", self.target)
                    self.assertEqual((r.code, r.err), (0, ""), args)
                    outputs[args[0]] = r.out
                self.assertIn(f"\nPending  {note}\n", outputs["status"])
                for command in ("diff", "backups", "hold", "release"):
                    self.assertTrue(outputs[command].endswith(f"Not finished: {note}\n"), outputs[command])
                self.assertNotIn("restored by default", outputs["backups"])
                # The status document keeps its fixed members; the slot is
                # named by the report above.
                r = run("status", "--target", self.target, "--json")
                document = json.loads(r.out)
                self.assertEqual((document["cleanup_state"], document["journal"]),
                                 ("required", {"phase": "prepared", "operation": "install", "operation_id": op}))
                if after is None:
                    continue
                r = run(*recover.split(" "))
                self.assertEqual((r.code, r.err, json.loads(r.out)["state"]), (0, "", "verified"))
                image = self.installed if after == "installed" else self.killed
                expected = snapshot(image, skip_backups=True)
                expected.pop(os.path.join(CONTROL, "journal.json"), None)
                expected.pop(os.path.join(CONTROL, ".journal.json.staging"), None)
                expected.pop(os.path.join(CONTROL, "journal.placed"), None)
                self.assertEqual(snapshot(self.target, skip_backups=True), expected)
                r = run("status", "--target", self.target)
                self.assertNotIn("Pending", r.out)
                self.assert_serves_again_with_the_users_bytes()

    def test_a_report_reads_the_journal_once(self):
        """The journal is read once, by the look that refuses a failed read:
        a later open of it that would fail is never made, so each report
        still says which operation did not finish, and diff, whose only read
        that is, refuses naming it."""
        op = self.journal["operation_id"]
        note = (f"operation {op} (install) did not finish, and what the target and its records show of it is not "
                f"final: recover-operation --target {self.target} --json puts the target back as it was before it")
        journal = os.path.join(self.target, CONTROL, "journal.json")
        before = unstaged(self.target)
        for args in (["status"], ["diff"], *self.listing_commands()[1:]):
            with self.subTest(args[0]):
                proc, _, _ = f.preloaded_run([*args, "--target", self.target], "openat:2", "EIO", "journal.json$")
                self.assertEqual((proc.returncode, proc.stderr), (0, b""), args)
                line = "Pending  " if args[0] == "status" else "Not finished: "
                self.assertIn(f"\n{line}{note}\n", proc.stdout.decode())
                if args[0] in ("hold", "release"):
                    continue
                self.assertEqual(unstaged(self.target), before)
        self.setUp()
        proc, _, _ = f.preloaded_run(["diff", "--target", self.target], "openat:1", "EIO", "journal.json$")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr.decode()), (
            1, b"", f"{PROGRAM}: recovery_required: cannot read {journal}: Input/output error; once it can be read, "
                    "the command can be run again\n"))
        self.assertEqual(unstaged(self.target), before)

    def test_a_damaged_slot_is_moved_aside_and_its_journal_after_it(self):
        # A record whose bytes do not parse proves the slot damaged: the
        # listings name recovery as what moves it aside, and since the
        # target can no longer be put back from it, the journal goes too.
        write_file(os.path.join(self.slot, "slot.json"), "{")
        why = f"{self.slot}/slot.json does not parse as a backup record"
        r = run("backups", "--target", self.target)
        self.assertEqual(r.err, f"{PROGRAM}: provider_unavailable: {why}; run recover-operation --target "
                                f"{self.target} --json to move the slot aside\n")
        op = self.journal["operation_id"]
        refused = (f"{PROGRAM}: recovery_required: operation {op} is journaled as prepared; run recovery before "
                   f"planning; {why}, so the target can no longer be put back as it was before operation {op} "
                   f"(install): recover-operation --target {self.target} --json moves the slot and the journal aside "
                   f"into the backup archive, changing nothing else, " + left_as_it_stands("install") + "\n")
        for args in (["install", "baseline"], ["restore"], ["remove"]):
            r = run(*args, "--target", self.target)
            self.assertEqual((r.code, r.out, r.err), (1, "", refused), args)
        payload = snapshot(os.path.join(self.slot, "payload"))
        kept = unstaged(self.target, skip_backups=True)
        del kept[os.path.join(CONTROL, "journal.json")]
        # The notes of the files the change placed go with its journal.
        kept.pop(os.path.join(CONTROL, "journal.placed"), None)
        moved_to = os.path.join(self.target, CONTROL, "backups", "incomplete", SLOT_2 + "-0")
        expected = self.journal_set_aside("cannot be read")
        expected["detail"] += ("; backup slots whose record cannot be read were moved aside with everything in them "
                               "and kept in the backup archive, with any incomplete captures; the target was not "
                               "changed")
        expected["unreadable_backups"] = [{"backup_ref": SLOT_2, "moved_to": moved_to, "reason": why}]
        self.assertEqual(self.recover(), expected)
        self.assertEqual(snapshot(os.path.join(moved_to, "payload")), payload)
        self.assertEqual(snapshot(self.target, skip_backups=True), kept)
        self.assert_serves_again_with_the_users_bytes()

    def test_the_slot_put_back_undoes_the_install(self):
        os.rename(self.slot, self.aside)
        os.symlink(self.aside, self.slot)
        self.assertEqual(self.recover()["reason"], "digest_mismatch")
        # The way out the refusal names first: the directory back in the link's place.
        os.remove(self.slot)
        os.rename(self.aside, self.slot)
        answer = self.recover()
        self.assertEqual((answer["phase"], answer["restored_from"]), ("prepared", SLOT_2))
        self.assertEqual(snapshot(self.target, skip_backups=True),
                         snapshot(self.installed, skip_backups=True))
        self.assert_serves_again_with_the_users_bytes()

    def test_moving_the_journal_aside_killed_at_each_sync_point(self):
        # Killed at any flush or rename, recovery run again ends with the
        # journal kept in the archive, whole, and nothing else changed.
        shutil.rmtree(self.slot)
        gone = self.save("gone")
        kept = unstaged(self.target, skip_backups=True)
        del kept[os.path.join(CONTROL, "journal.json")]
        # The notes of the files the change placed go with its journal.
        kept.pop(os.path.join(CONTROL, "journal.placed"), None)
        recover = ["recover-operation", "--target", self.target, "--json"]
        counts = os.path.join(self.tmp, "recovery-counts")
        subprocess.run([support.BIN, *recover], capture_output=True, timeout=300,
                       env={**c._env(), **c.PRELOADED, "TOLO_KILL_COUNTS": counts})
        with open(counts) as lines:
            points = [(name, n) for name, count in (line.split() for line in lines) for n in range(1, int(count) + 1)]
        self.assertTrue(points)
        nothing_left = {"state": "verified", "recovered": False,
                        "detail": "no journal is published; there is nothing to resolve"}
        for name, n in points:
            with self.subTest(f"{name} {n}"):
                self.reset(gone)
                self.assertTrue(c.was_killed(c.killed_run(recover, name, n)))
                self.assertIn(self.recover(), (self.journal_set_aside(), nothing_left))
                with open(os.path.join(self.target, CONTROL, "backups", "incomplete", "journal.json-0"), "rb") as j:
                    self.assertEqual(j.read(), self.journal_bytes)
                self.assertEqual(snapshot(self.target, skip_backups=True), kept)
        r = run("install", "baseline", "--target", self.target)
        self.assertEqual((r.code, r.err), (0, ""))

    def test_a_damaged_slot_beside_is_moved_aside_with_the_undo(self):
        # The listings name recovery as what moves a slot whose record cannot
        # be read aside; with a journal to resolve, the same run does both.
        slot_1 = os.path.join(self.target, CONTROL, "backups", SLOT_1)
        write_file(os.path.join(slot_1, "slot.json"), "{")
        why = f"{slot_1}/slot.json does not parse as a backup record"
        r = run("backups", "--target", self.target)
        self.assertEqual(r.err, f"{PROGRAM}: provider_unavailable: {why}; run recover-operation --target "
                                f"{self.target} --json to move the slot aside\n")
        answer = self.recover()
        moved_to = os.path.join(self.target, CONTROL, "backups", "incomplete", SLOT_1 + "-0")
        self.assertEqual((answer["phase"], answer["restored_from"], answer["unreadable_backups"]),
                         ("prepared", SLOT_2, [{"backup_ref": SLOT_1, "moved_to": moved_to, "reason": why}]))
        self.assertEqual(snapshot(os.path.join(moved_to, "payload")),
                         snapshot(os.path.join(self.installed, CONTROL, "backups", SLOT_1, "payload")))
        self.assertEqual(run("backups", "--target", self.target).code, 0)

    def test_a_failed_call_at_the_slots_lookup_moves_nothing(self):
        # EIO at the lookup of the slot's name beneath the held pool, then at
        # each opening of the pool by recovery, which holds it once prepared:
        # each refused, nothing moved; past the last, it resolves.
        shutil.rmtree(self.slot)
        before = unstaged(self.target)
        args = ["recover-operation", "--target", self.target, "--json"]
        r = run(*args, env={**f.PRELOADED, "TOLO_FAIL_AT": "fstatat:1", "TOLO_FAIL_ERRNO": "EIO",
                            "TOLO_FAIL_NAMED": SLOT_2 + "$"})
        self.assertEqual(json.loads(r.out)["detail"],
                         f"backup {SLOT_2} is absent or incomplete; {self.slot}: Input/output error; nothing was "
                         f"moved, and recover-operation --target {self.target} --json can be run again")
        self.assertEqual(unstaged(self.target), before)
        for k in range(1, 12):
            r = run(*args, env={**f.PRELOADED, "TOLO_FAIL_AT": f"openat:{k}", "TOLO_FAIL_ERRNO": "EIO",
                                "TOLO_FAIL_NAMED": "backups$"})
            answer = json.loads(r.out)
            if answer["state"] != "refused":
                self.assertGreater(k, 1)
                self.assertEqual(answer, self.journal_set_aside())
                break
            self.assertEqual(unstaged(self.target), before, answer)
        else:
            self.fail("recovery never went past the pool's openings")

    def test_a_lookup_that_fails_as_absent_proves_nothing(self):
        # Only the pool's listing proves the slot gone: a lookup of its name
        # failing with "no such entry" while it stands moves nothing.
        before = unstaged(self.target)
        r = run("recover-operation", "--target", self.target, "--json",
                env={**f.PRELOADED, "TOLO_FAIL_AT": "fstatat:1", "TOLO_FAIL_ERRNO": "ENOENT",
                     "TOLO_FAIL_NAMED": SLOT_2 + "$"})
        self.assertEqual(json.loads(r.out), {
            "state": "refused", "rejected": True, "reason": "digest_mismatch",
            "detail": f"backup {SLOT_2} is absent or incomplete; {self.slot}: No such file or directory; nothing was "
                      f"moved, and recover-operation --target {self.target} --json can be run again"})
        self.assertEqual(unstaged(self.target), before)
        self.assertEqual(self.recover()["restored_from"], SLOT_2)


if __name__ == "__main__":
    unittest.main()
