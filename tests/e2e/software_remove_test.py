"""Removing versions of the agent's program from a prefix through the
command line: the plans, the exact answers, what lies under the prefix
afterwards, the store's rows read with the sqlite3 tool, and the refusals
that leave everything as it was."""

import json
import os
import shutil
import unittest

from apply_support import plan_digest, snapshot, write
from software_support import COMMAND, STORE, SoftwareTest, store_rows
from support import run

INCONSISTENT = "software record, content or directory identity is inconsistent; recorded objects were preserved"


def trees(prefix):
    """Everything under the prefix but its store."""
    return {path: value for path, value in snapshot(prefix).items() if not path.startswith(STORE)}


def refusal(reason, detail):
    return {"state": "refused", "rejected": True, "reason": reason, "detail": detail}


class RemoveTest(SoftwareTest):
    def remove(self, version, operation_id):
        """Plans and applies the removal of `version`; gives the plan and the answer."""
        answer = self.software_plan("software_remove", version, operation_id=operation_id)
        self.assertNotIn("software_artifacts", answer["plan"])
        result = run(*self.software_args(answer, version, name=f"{operation_id}.json", artifacts=[]))
        self.assertEqual((result.code, result.err), (0, ""))
        return answer, json.loads(result.out)

    def removed_answer(self, answer, version, removed=True):
        return {"state": "verified", "recovered": [], "operation": "software_remove", "command": COMMAND,
                "version": version, "removed": removed, "plan_digest": answer["plan_digest"]}

    def outcome(self, operation_id):
        return store_rows(self.prefix, f"SELECT active, CAST(outcome AS TEXT) AS o FROM operations "
                                       f"WHERE id='{operation_id}'")

    def assert_refused(self, args, reason, detail):
        result = run(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), refusal(reason, detail))


class Removal(RemoveTest):
    def test_remove_a_version_that_is_not_exposed_then_the_exposed_one(self):
        self.install("1.0.0")
        self.install("1.2.0", "software_update", operation_id="op-2")

        plan = self.software_plan("software_remove", "1.0.0", operation_id="op-3")
        self.assertEqual(plan["effects"], [
            f"remove {self.prefix}/1.0.0, the 1.0.0 tree this provider installed",
            f"leave {self.prefix}/bin/tolo in place: it runs 1.2.0",
            "leave 1.2.0 in place: this build pins 1.0.0 and does not decide about versions it does not pin"])
        answer, result = self.remove("1.0.0", "op-3")
        self.assertEqual(result, self.removed_answer(answer, "1.0.0"))
        self.assert_exposes("1.2.0", ["1.2.0"])
        self.assertEqual(self.outcome("op-3"), [{"active": None, "o": '{"kind":"removed","removed":true}'}])
        # The same plan is answered from its outcome.
        again = run(*self.software_args(answer, "1.0.0", name="op-3.json", artifacts=[]))
        self.assertEqual(json.loads(again.out), result)

        answer, result = self.remove("1.2.0", "op-4")
        self.assertEqual(answer["effects"], [f"remove {self.prefix}/1.2.0, the 1.2.0 tree this provider installed",
                                             f"remove {self.prefix}/bin/tolo"])
        self.assertEqual(result, self.removed_answer(answer, "1.2.0"))
        # Nothing else is exposed in its place.
        self.assertEqual(sorted(os.listdir(self.prefix)), [".olvent-software", "bin"])
        self.assertEqual(os.listdir(os.path.join(self.prefix, "bin")), [])
        self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records"), [])
        self.assertEqual(store_rows(self.prefix, "SELECT count(*) AS n FROM operations WHERE active=1"), [{"n": 0}])
        listing = run("software", "--prefix", self.prefix)
        self.assertEqual(listing.out, f"No version of tolo is installed under {self.prefix}.\n")
        self.assertEqual(json.loads(self.launch_output().out)["state"], "refused")

    def assert_finished_finding_no_tree(self, answer, version, operation_id):
        """The cancellation of a finished removal that took no tree is
        refused, saying what such a removal takes, which its outcome does
        not tell apart: the receipt and a command that ran the version."""
        self.assert_refused(
            self.software_args(answer, version, name=f"{operation_id}.json", artifacts=[]) + ["--cancel"],
            "recovery_required", f"{INCONSISTENT}; software_remove {operation_id} already finished: it found no "
                                 f"{version} to remove under {self.prefix}, and deleted what still named it there, if "
                                 f"anything: this provider's record of {version} and a bin/tolo that ran it; there is "
                                 "nothing to cancel")
        self.assertEqual(self.outcome(operation_id), [{"active": None, "o": '{"kind":"removed","removed":false}'}])

    def test_remove_a_version_whose_tree_is_gone(self):
        # (version whose tree is deleted, its exposure line in the plan, what
        # stays exposed afterwards or None): the removal takes its receipt
        # and an exposure of it away, and says it removed no tree.
        rows = [
            ("1.0.0", "leave {p}/bin/tolo in place: it runs 1.2.0", "1.2.0"),
            ("1.2.0", "remove {p}/bin/tolo", None),
        ]
        for number, (version, exposure, exposed) in enumerate(rows):
            with self.subTest(version):
                if os.path.exists(self.prefix):
                    shutil.rmtree(self.prefix)
                self.install("1.0.0", operation_id=f"in-{number}")
                self.install("1.2.0", "software_update", operation_id=f"up-{number}")
                shutil.rmtree(os.path.join(self.prefix, version))
                other = "1.2.0" if version == "1.0.0" else "1.0.0"
                answer, result = self.remove(version, f"rm-{number}")
                self.assertEqual(answer["effects"], [
                    f"{self.prefix}/{version} is not there: only this provider's record of {version}, if it keeps "
                    "one, is deleted",
                    exposure.format(p=self.prefix),
                    f"leave {other} in place: this build pins {version} and does not decide about versions it does "
                    "not pin"])
                self.assertEqual(result, self.removed_answer(answer, version, removed=False))
                self.assertEqual(self.outcome(f"rm-{number}"),
                                 [{"active": None, "o": '{"kind":"removed","removed":false}'}])
                if exposed:
                    self.assert_exposes(exposed, [exposed])
                else:
                    self.assertEqual(os.listdir(os.path.join(self.prefix, "bin")), [])
                    self.assertEqual(store_rows(self.prefix, "SELECT kind, version FROM records"),
                                     [{"kind": "receipt", "version": other}])
                self.assertNotIn(version, run("software", "--prefix", self.prefix).out)
                self.assert_finished_finding_no_tree(answer, version, f"rm-{number}")

    def test_remove_a_version_that_is_not_installed(self):
        self.install("1.2.0")
        answer, result = self.remove("1.0.0", "op-2")
        self.assertEqual(answer["effects"][2],
                         "leave 1.2.0 in place: this build pins 1.0.0 and does not decide about versions it does not "
                         "pin")
        self.assertEqual(result, self.removed_answer(answer, "1.0.0", removed=False))
        self.assertEqual(self.outcome("op-2"), [{"active": None, "o": '{"kind":"removed","removed":false}'}])
        self.assert_exposes("1.2.0", ["1.2.0"])
        # Finished, it is past cancelling, and the answer says it found nothing.
        self.assert_finished_finding_no_tree(answer, "1.0.0", "op-2")
        self.assertEqual(self.outcome("op-2"), [{"active": None, "o": '{"kind":"removed","removed":false}'}])


class RemovalRefusals(RemoveTest):
    def test_refusals_leave_the_prefix_as_it_was(self):
        self.install("1.0.0")
        self.install("1.2.0", "software_update", operation_id="op-2")
        answer = self.software_plan("software_remove", "1.0.0", operation_id="op-3")
        self.assert_refused(self.software_args(answer, "1.0.0"), "unsupported_operation",
                            "software_remove downloads nothing, so it takes no --software-artifact")
        # A tree changed by hand after the plan was made: the plan no longer
        # fits, nothing is removed and no operation is left pending.
        write(os.path.join(self.prefix, "1.0.0"), "extra.txt", "mine\n")
        before = trees(self.prefix)
        args = self.software_args(answer, "1.0.0", artifacts=[])
        self.assert_refused(args, "stale",
                            "the software prefix changed before operation admission; no software effect was made; "
                            "plan and apply it again")
        self.assertEqual(trees(self.prefix), before)
        self.assertEqual(self.outcome("op-3"), [])
        self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records WHERE kind!='receipt'"), [])
        # Put back as it was, the prefix fits the plan again, which removes
        # the tree.
        os.unlink(os.path.join(self.prefix, "1.0.0", "extra.txt"))
        result = run(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), self.removed_answer(answer, "1.0.0"))
        self.assert_exposes("1.2.0", ["1.2.0"])

    def test_a_tree_without_a_receipt_is_not_removed(self):
        self.install("1.2.0")
        os.makedirs(os.path.join(self.prefix, "1.0.0"))
        before = trees(self.prefix)
        answer = self.software_plan("software_remove", "1.0.0", operation_id="op-2")
        self.assert_refused(self.software_args(answer, "1.0.0", artifacts=[]), "recovery_required",
                            "software version has no installation receipt; reinstall its exact artifact to adopt "
                            f"unchanged legacy bytes; {self.prefix}/1.0.0 has no receipt in the records of "
                            f"{self.prefix}: software_install of 1.0.0 installs it again and exposes it, and a "
                            "software_remove planned after that removes it")
        self.assertEqual(trees(self.prefix), before)


class Cancellation(RemoveTest):
    def cancelled_answer(self, answer, operation, version):
        return {"state": "cancelled", "operation": operation, "operation_id": answer["plan"]["operation_id"],
                "command": COMMAND, "version": version, "software_changed": False,
                "expected_software_digest": answer["plan"]["expected_software_digest"],
                "plan_digest": answer["plan_digest"]}

    def test_cancel_before_effects_and_after(self):
        self.install("1.0.0")
        remove = self.software_plan("software_remove", "1.0.0", operation_id="op-2")
        args = self.software_args(remove, "1.0.0", name="op-2.json", artifacts=[])
        self.assert_refused(self.software_args(remove, "1.0.0", name="op-2.json") + ["--cancel"],
                            "unsupported_operation", "software cancellation takes no downloaded artifact")
        before = trees(self.prefix)
        first = run(*args, "--cancel")
        self.assertEqual((first.code, first.err), (0, ""))
        self.assertEqual(json.loads(first.out), self.cancelled_answer(remove, "software_remove", "1.0.0"))
        self.assertEqual(self.outcome("op-2"), [{"active": None, "o": '{"kind":"cancelled"}'}])
        # Cancelled again: the same answer, nothing written.
        self.assertEqual(run(*args, "--cancel").out, first.out)
        self.assertEqual(trees(self.prefix), before)
        self.assertEqual(self.outcome("op-2"), [{"active": None, "o": '{"kind":"cancelled"}'}])
        self.assert_refused(args, "stale", "this exact software request was cancelled; no effect was made")
        self.assert_exposes("1.0.0", ["1.0.0"])

        # An update that ended installed, or a removal that ended, cannot be
        # cancelled: the answer says it finished, and nothing changes.
        update = self.install("1.2.0", "software_update", operation_id="op-3")
        removal, _ = self.remove("1.0.0", "op-4")
        before = trees(self.prefix)
        for answer, version, operation, done in ((update, "1.2.0", "software_update", "installed 1.2.0 under"),
                                                 (removal, "1.0.0", "software_remove", "removed 1.0.0 from")):
            operation_id = answer["plan"]["operation_id"]
            self.assert_refused(self.software_args(answer, version, name=f"{operation_id}.json", artifacts=[]) +
                                ["--cancel"], "recovery_required",
                                f"{INCONSISTENT}; {operation} {operation_id} already finished: it {done} "
                                f"{self.prefix}; there is nothing to cancel")
        self.assertEqual(trees(self.prefix), before)
        self.assert_exposes("1.2.0", ["1.2.0"])

    def test_cancel_on_a_prefix_that_does_not_exist(self):
        self.install("1.0.0")
        update = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        plan = dict(update["plan"], software_prefix=elsewhere)
        moved = dict(update, plan=plan, plan_digest=plan_digest(plan))
        result = run(*self.software_args(moved, "1.2.0", prefix=elsewhere, artifacts=[]), "--cancel")
        self.assertEqual(json.loads(result.out)["state"], "refused")
        self.assertFalse(os.path.lexists(elsewhere))


if __name__ == "__main__":
    unittest.main()
