"""rollback --to V --prefix P through the command line: re-exposing another
installed version, the reports byte for byte, the refusals that leave the
prefix as it was, and a rollback that stopped after recording its switch."""

import hashlib
import json
import os
import shutil
import subprocess
import unittest

import bundlegen as g

from apply_support import snapshot, write
from prefix_support import point_command_at
from software_support import COMMAND, DAMAGES, STORE, SoftwareTest, store_rows
from support import run

PROGRAM = "tolo-setup-system"
INCONSISTENT = "software record, content or directory identity is inconsistent; recorded objects were preserved"


def trees(prefix):
    """Everything under the prefix but its store."""
    return {path: value for path, value in snapshot(prefix).items() if not path.startswith(STORE)}


class Rollback(SoftwareTest):
    def setUp(self):
        super().setUp()
        self.install("1.0.0")
        self.install("1.2.0", "software_update", operation_id="op-2")

    def rollback(self, *args):
        return run("rollback", "--prefix", self.prefix, *args)

    def assert_failed(self, result, reason, message):
        self.assertEqual((result.code, result.out, result.err), (1, "", f"{PROGRAM}: {reason}: {message}\n"))

    def test_rollback_between_installed_versions(self):
        result = self.rollback("--to", "1.0.0")
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(result.out, f"{self.prefix}/bin/tolo now runs 1.0.0.\n"
                                     "  it ran 1.2.0 before this, and that tree is still here\n")
        self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])
        self.assertEqual(run("software", "--prefix", self.prefix).out,
                         f"tolo under {self.prefix}:\n\n  * 1.0.0\n    1.2.0\n\n  {self.prefix}/bin/tolo runs 1.0.0\n"
                         f"\n  Change it with:  rollback --to <version> --prefix {self.prefix}\n")
        # To the version already exposed: only the first line.
        again = self.rollback("--to", "1.0.0")
        self.assertEqual((again.code, again.out), (0, f"{self.prefix}/bin/tolo now runs 1.0.0.\n"))
        forward = self.rollback("--to", "1.2.0")
        self.assertEqual(forward.out, f"{self.prefix}/bin/tolo now runs 1.2.0.\n"
                                      "  it ran 1.0.0 before this, and that tree is still here\n")
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])

    def test_refusals_leave_the_prefix_as_it_was(self):
        before = trees(self.prefix)
        self.assert_failed(self.rollback(), "provider_unavailable",
                           f"rollback requires --to <version>; {self.prefix} holds 1.0.0, 1.2.0")
        self.assert_failed(self.rollback("--to", "1.1.0"), "provider_unavailable",
                           f"1.1.0 is not installed under {self.prefix}; it holds 1.0.0, 1.2.0")
        # A tree changed by hand is not exposed, and no switch is recorded;
        # the repair the refusal names is software_repair_test's.
        write(os.path.join(self.prefix, "1.0.0"), "extra.txt", "mine\n")
        before = trees(self.prefix)
        self.assert_failed(self.rollback("--to", "1.0.0"), "recovery_required",
                           f"{INCONSISTENT}; {self.prefix}/1.0.0 no longer matches its receipt, and rollback repairs "
                           "nothing: software_install of 1.0.0 sets it aside, installs it again and exposes it")
        self.assertEqual(trees(self.prefix), before)
        self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records WHERE kind!='receipt'"), [])
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        self.assert_failed(run("rollback", "--prefix", empty), "provider_unavailable",
                           f"rollback requires --to <version>, and {empty} holds none")

    def test_a_refused_rollback_leaves_the_store_as_it_was(self):
        # A pending operation refuses before any version is looked up; a
        # version-1 store is not upgraded by a rollback that is refused; a
        # journal without its database is refused and left where it is.
        store = os.path.join(self.prefix, STORE)
        database = os.path.join(store, "records.sqlite3")

        def pending(_):
            subprocess.run(["sqlite3", database, "INSERT INTO records VALUES ('installation', 'tolo', '', x'7b7d')"],
                           check=True)

        def version_one(_):
            subprocess.run(["sqlite3", database, "DROP INDEX one_active; DROP TABLE operations; "
                                                 "PRAGMA user_version=1"], check=True)

        def lone_journal(aside):
            os.rename(database, os.path.join(aside, "records.sqlite3"))
            with open(database + "-journal", "wb") as f:
                f.write(bytes(8))

        cases = [("a pending installation", pending, "9.9.9", "recovery_required",
                  "a software operation is pending; a new plan cannot recover or replace its recorded operation"),
                 ("a version-1 store", version_one, "1.1.0", "provider_unavailable",
                  f"1.1.0 is not installed under {self.prefix}; it holds 1.0.0, 1.2.0"),
                 ("a journal without its database", lone_journal, "1.0.0", "recovery_required", INCONSISTENT)]
        for label, arrange, to, reason, message in cases:
            with self.subTest(label):
                aside = os.path.join(self.tmp, label.replace(" ", "-"))
                os.makedirs(aside)
                for name in os.listdir(store):
                    if name.startswith("records.sqlite3"):
                        subprocess.run(["cp", "-p", os.path.join(store, name), aside], check=True)
                arrange(aside)
                before = snapshot(self.prefix)
                self.assert_failed(self.rollback("--to", to), reason, message)
                self.assertEqual(snapshot(self.prefix), before)
                # The store as it was before the case, for the next one.
                for name in os.listdir(store):
                    if name.startswith("records.sqlite3"):
                        os.unlink(os.path.join(store, name))
                for name in os.listdir(aside):
                    os.rename(os.path.join(aside, name), os.path.join(store, name))
        self.assertEqual(self.rollback("--to", "1.0.0").code, 0)
        self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])

    def test_a_rollback_past_a_damaged_exposed_version(self):
        # 1.0.0 matches its receipt whatever befell the exposed 1.2.0: the
        # rollback replaces the exposure as it stands and leaves 1.2.0 as it
        # is, for its own repair. A member deleted, too, is no obstacle.
        # (the damage, whether launch refuses what it leaves)
        damages = {
            "tree deleted": (lambda: shutil.rmtree(os.path.join(self.prefix, "1.2.0")), True),
            "executable edited": (lambda: DAMAGES["the executable edited"](self.prefix, "1.2.0"), True),
            "command pointed at 1.0.0 by hand": (lambda: point_command_at(self.prefix, "1.0.0"), True),
            "version file deleted": (lambda: os.unlink(os.path.join(self.prefix, "bin", ".tolo.version")), False),
        }
        for number, (label, (damage, launch_refuses)) in enumerate(damages.items()):
            with self.subTest(label):
                if number:
                    shutil.rmtree(self.prefix)
                    self.install("1.0.0", operation_id=f"in-{number}")
                    self.install("1.2.0", "software_update", operation_id=f"up-{number}")
                damage()
                damaged = snapshot(os.path.join(self.prefix, "1.2.0")) if label != "tree deleted" else None
                if launch_refuses:
                    # Launch refuses it and names a way out.
                    refused = json.loads(self.launch_output().out)
                    self.assertEqual(refused["state"], "refused")
                    self.assertRegex(refused["detail"], r"(software_install|rollback --to)")
                result = self.rollback("--to", "1.0.0")
                # What ran before is named only where launch ran it.
                before = "" if launch_refuses else "  it ran 1.2.0 before this, and that tree is still here\n"
                self.assertEqual((result.code, result.out, result.err),
                                 (0, f"{self.prefix}/bin/tolo now runs 1.0.0.\n{before}", ""))
                self.assert_members("1.0.0")
                self.assert_launches("1.0.0")
                self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records WHERE kind!='receipt'"), [])
                if damaged is not None:
                    self.assertEqual(snapshot(os.path.join(self.prefix, "1.2.0")), damaged)

    def test_a_rollback_that_stopped_after_recording_its_switch(self):
        # The switch record written, bin not yet touched: the state a kill
        # right after the record's write leaves.
        switch = self.switch_payload("1.0.0")
        database = os.path.join(self.prefix, STORE, "records.sqlite3")
        subprocess.run(["sqlite3", database,
                        f"INSERT INTO records VALUES ('switch', 'tolo', '', CAST('{switch}' AS BLOB))"], check=True)
        # Software plans stay refused while it is recorded.
        plan = self.software_plan("software_remove", "1.0.0", operation_id="op-3")
        applied = run(*self.software_args(plan, "1.0.0", artifacts=[]))
        self.assertEqual(json.loads(applied.out)["reason"], "recovery_required")
        self.assert_failed(self.rollback("--to", "1.2.0"), "recovery_required",
                           f"a rollback of tolo to 1.0.0 under {self.prefix} stopped before it ended; run "
                           f"rollback --to 1.0.0 --prefix {self.prefix} to finish it first")
        result = self.rollback("--to", "1.0.0")
        self.assertEqual((result.code, result.err), (0, ""), result.err)
        self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])

    def test_a_recorded_rollback_whose_tree_is_then_deleted_is_ended(self):
        # The switch record alone, bin untouched, then the tree deleted: the
        # rollback can never be finished. It is ended with 1.2.0 exposed as
        # before, and the install it names puts 1.0.0 back.
        switch = self.switch_payload("1.0.0")
        database = os.path.join(self.prefix, STORE, "records.sqlite3")
        subprocess.run(["sqlite3", database,
                        f"INSERT INTO records VALUES ('switch', 'tolo', '', CAST('{switch}' AS BLOB))"], check=True)
        shutil.rmtree(os.path.join(self.prefix, "1.0.0"))
        self.assert_failed(self.rollback("--to", "1.0.0"), "recovery_required",
                           f"{INCONSISTENT}; {self.prefix}/1.0.0 is no longer there, and rollback repairs nothing: "
                           "software_install of 1.0.0 installs it again and exposes it")
        self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records WHERE kind!='receipt'"), [])
        self.assert_members("1.2.0")
        self.assert_launches("1.2.0")
        self.install("1.0.0", operation_id="op-3")
        self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])

    def switch_payload(self, version):
        """The switch record a rollback to `version` writes on the prefix as
        it stands, its stamps and digest computed here."""
        receipt = store_rows(self.prefix, f"SELECT CAST(payload AS TEXT) AS p FROM records WHERE kind='receipt' "
                                          f"AND version='{version}'")[0]["p"]
        root, bin_dir = os.stat(self.prefix), os.stat(os.path.join(self.prefix, "bin"))
        entries = []
        for name in ("tolo", ".tolo.version", ".tolo.manifest.json"):
            path = os.path.join(self.prefix, "bin", name)
            st = os.lstat(path)
            if os.path.islink(path):
                target = os.readlink(path)
                stamp = {"device": st.st_dev, "inode": st.st_ino, "length": len(target.encode()),
                         "mode": st.st_mode & 0o7777, "link": True, "content": target}
            else:
                with open(path, "rb") as f:
                    data = f.read()
                stamp = {"device": st.st_dev, "inode": st.st_ino, "length": len(data), "mode": st.st_mode & 0o7777,
                         "link": False, "content": "sha256:" + hashlib.sha256(data).hexdigest()}
            entries.append([name, stamp])
        record = {"schema_version": 1, "command": COMMAND, "version": version, "member": "tolo/tolo",
                  "receipt_digest": receipt_digest(json.loads(receipt)),
                  "predecessor": {"root_identity": {"device": root.st_dev, "inode": root.st_ino},
                                  "bin_identity": {"device": bin_dir.st_dev, "inode": bin_dir.st_ino},
                                  "entries": entries}}
        return json.dumps(record, separators=(",", ":"))


def receipt_digest(receipt):
    return g.digest(b"olvent-software-receipt/1\x00" + g.canonical(receipt))


if __name__ == "__main__":
    unittest.main()
