"""A maintenance install or restore killed on entering each rename it makes
between its journal and its commit, then its backup slot deleted:
recover-operation moves the journal aside and says, of each path the
journal names, whether it holds its old content, new content or nothing,
which is checked here against the disk; it names the older slot that holds
a copy of what was lost, and the restore it names gives the user's own
bytes back exactly. A staging file the change left, which may hold the
only copy of the user's bytes, is kept in the backup archive beside the
journal, bytes and all."""

import json
import os
import shutil
import subprocess
import unittest

import crash_support as c
import support
from apply_support import CONTROL, STATE_FILE
from gone_slot_support import AGENTS, SETTINGS, baseline_over_user_files, is_staging, standing
from support import run, write_file

SLOT_1 = "slot-000000000001"
RENAMES = ("rename", "renameat", "renameat2")


def staging_files(root, state_file=True):
    """Every staging file in the target outside its control directory, with
    its bytes; without the provider state file's when `state_file` is
    false, which recovery removes as it removes the staging files of all
    of the provider's own records."""
    found = {}
    for base, dirs, files in os.walk(root):
        if base == root and CONTROL in dirs:
            dirs.remove(CONTROL)
        for name in files:
            if is_staging(name) and (state_file or name != "." + STATE_FILE + ".staging"):
                with open(os.path.join(base, name), "rb") as data:
                    found[os.path.join(base, name)] = data.read()
    return found


class GoneSlotStandingTest(unittest.TestCase):
    """The user's files, baseline installed over them (slot 1): the image
    every change starts from."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        baseline_over_user_files(cls)
        cls.installed = os.path.join(cls.tmp, "installed")
        shutil.copytree(cls.target, cls.installed, symlinks=True)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def reset(self):
        shutil.rmtree(self.target)
        shutil.copytree(self.installed, self.target, symlinks=True)

    def expected_answer(self, journal, staged):
        """The answer, worked out from the journal, the disk and the image
        the change started from."""
        root, pool = self.target, os.path.join(self.target, CONTROL, "backups")
        op, operation = journal["operation_id"], journal["operation"]
        slot = os.path.join(pool, journal["backup_ref"])
        kept = f", with the staging files the {operation} left beside its files" if staged else ""
        incomplete = os.path.join(pool, "incomplete")
        records = [{"path": os.path.join(root, CONTROL, "journal.json"),
                    "moved_to": os.path.join(incomplete, "journal.json-0"),
                    "reason": f"the journal of operation {op} ({operation}), whose backup {slot} does not exist"}]
        for path in sorted(staged):
            records.append({"path": path, "moved_to": os.path.join(incomplete, os.path.basename(path) + "-0"),
                            "reason": f"a staging file the interrupted {operation} left, which may hold the only "
                                      f"copy of the user's bytes"})
        return {"state": "verified", "recovered": True,
                "detail": f"{slot}, the backup taken before operation {op} ({operation}), does not exist, so the "
                          f"target can no longer be put back as it was before it: the journal was moved aside and "
                          f"kept in the backup archive{kept}, and nothing else in the target was changed; the "
                          f"target stands as the interrupted {operation} left it"
                          f"{standing(root, journal, self.installed)}; planning and applying go on from the "
                          f"target as it stands{self.lost_record(root)}",
                "unreadable_records": records}

    def lost_record(self, root):
        """What the answer adds where the change stopped with baseline's
        written-fields record gone and the kept entries beside it naming a
        file baseline wrote: that record was lost, and is rebuilt."""
        control = os.path.join(root, CONTROL)
        record, kept = (os.path.join(control, name) for name in ("written-fields.json", "written-fields-kept.json"))
        if os.path.exists(record) or not os.path.exists(kept):
            return ""
        with open(kept, "rb") as data:
            names = json.load(data)["kept"]
        with open(os.path.join(root, STATE_FILE), "rb") as data:
            proved = [path for path in json.load(data)["written_paths"] if path in names]
        if not proved:
            return ""
        return (f"; the written-fields record was lost: {record} is absent, but written-fields-kept.json beside it "
                f"keeps an entry of {proved[0]}, so the record that held it was lost, and in its place stands the "
                "record rebuilt from the files setup baseline declares and written-fields-kept.json; nothing else in "
                "the target was changed")

    def check_table(self, args):
        """Each kill point with a prepared journal: gives the rows checked."""
        self.reset()
        counts = os.path.join(self.tmp, "counts")
        subprocess.run([support.BIN, *args], capture_output=True, timeout=300,
                       env={**c._env(), **c.PRELOADED, "TOLO_KILL_COUNTS": counts})
        with open(counts) as lines:
            seen = {name: int(n) for name, n in (line.split() for line in lines)}
        rows = 0
        for call in RENAMES:
            for n in range(1, seen.get(call, 0) + 1):
                self.reset()
                self.assertTrue(c.was_killed(c.killed_run(args, call, n)))
                path = os.path.join(self.target, CONTROL, "journal.json")
                if not os.path.exists(path):
                    continue
                with open(path, "rb") as data:
                    journal_bytes = data.read()
                journal = json.loads(journal_bytes)
                if journal["phase"] != "prepared":
                    continue
                rows += 1
                with self.subTest(call=call, n=n):
                    shutil.rmtree(os.path.join(self.target, CONTROL, "backups", journal["backup_ref"]))
                    staged = staging_files(self.target, state_file=False)
                    expected = self.expected_answer(journal, staged)
                    r = run("recover-operation", "--target", self.target, "--json")
                    self.assertEqual((r.code, r.err), (0, ""))
                    self.assertEqual(json.loads(r.out), expected)
                    for record in expected["unreadable_records"]:
                        with open(record["moved_to"], "rb") as kept:
                            self.assertEqual(kept.read(), staged.get(record["path"], journal_bytes))
                    self.assertEqual(staging_files(self.target), {})
                    # The restore named gives the user's own bytes back.
                    r = run("restore", "--backup", SLOT_1, "--target", self.target)
                    self.assertEqual((r.code, r.err), (0, ""))
                    for name, content in (("settings.json", SETTINGS), ("AGENTS.md", AGENTS)):
                        with open(os.path.join(self.target, name), "rb") as kept:
                            self.assertEqual(kept.read(), content, name)
        return rows

    def test_an_install_killed_then_its_slot_deleted(self):
        self.assertGreater(self.check_table(["install", "olvent-builder", "--target", self.target]), 0)

    def test_a_restore_killed_then_its_slot_deleted(self):
        self.assertGreater(self.check_table(["restore", "--backup", SLOT_1, "--target", self.target]), 0)

    def test_a_journal_that_does_not_say_what_stood(self):
        # An older build's journal records nothing of what stood before its
        # change: the answer says so instead of what it cannot know.
        self.reset()
        gone = "slot-000000000009"
        journal = {"schema_version": 1, "phase": "prepared", "operation_id": "op-older", "operation": "install",
                   "plan_digest": "sha256:" + "1" * 64, "target_precondition_digest": "sha256:" + "2" * 64,
                   "backup_ref": gone, "created_paths": []}
        write_file(os.path.join(self.target, CONTROL, "journal.json"), json.dumps(journal))
        expected = self.expected_answer({**journal, "prior_contents": {}}, {})
        expected["detail"] = expected["detail"].replace(
            "left it;", "left it; the journal does not say what the files held before it, so which hold their old "
                        "content is not known;")
        r = run("recover-operation", "--target", self.target, "--json")
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(json.loads(r.out), expected)


if __name__ == "__main__":
    unittest.main()
