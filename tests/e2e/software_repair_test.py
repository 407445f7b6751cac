"""A version damaged by an ordinary accident after it was installed is
repaired by the commands launch's refusal names: software_install puts the
archive's bytes back and exposes them, software_remove takes the version
off. What the user left in the way (a tree that no longer matches its
receipt, a file at bin/tolo) is moved aside into the prefix's control
directory, byte for byte, and the answer says where."""

import json
import os
import shutil
import unittest

from software_support import CONTROL, COMMAND, DAMAGES, STORE, SoftwareTest, set_aside_view, store_rows, view_below
from support import run

# (whether the damaged 1.0.0 is the exposed version, what befell it); a
# version not exposed has no bin members of its own to lose.
CASES = [(True, label) for label in DAMAGES if label != "a file added to the tree"] + \
        [(False, "the executable edited"), (False, "a file added to the tree")]


class Repair(SoftwareTest):
    def damaged(self, exposed, label, number):
        """A fresh prefix holding 1.0.0, exposed, or beside 1.2.0, which is;
        1.0.0 then damaged. Gives the user's bytes a repair sets aside."""
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.install("1.0.0", operation_id=f"install-{number}")
        if not exposed:
            self.install("1.2.0", operation_id=f"beside-{number}")
        return DAMAGES[label](self.prefix, "1.0.0")

    def apply(self, operation, number):
        answer = self.software_plan(operation, "1.0.0", operation_id=f"repair-{number}")
        artifacts = [] if operation == "software_remove" else None
        result = run(*self.software_args(answer, "1.0.0", name=f"repair-{number}.json", artifacts=artifacts))
        self.assertEqual((result.code, result.err), (0, ""))
        return answer, json.loads(result.out)

    def listing(self, *versions, exposed=None):
        if not versions:
            return f"No version of tolo is installed under {self.prefix}.\n"
        lines = "".join(f"  {'* ' if v == exposed else '  '}{v}\n" for v in versions)
        text = f"tolo under {self.prefix}:\n\n{lines}\n  {self.prefix}/bin/tolo runs {exposed}\n"
        if len(versions) > 1:
            text += f"\n  Change it with:  rollback --to <version> --prefix {self.prefix}\n"
        return text

    def test_software_install_puts_the_archive_back(self):
        for number, (exposed, label) in enumerate(CASES):
            with self.subTest(f"{label}, {'exposed' if exposed else 'not exposed'}"):
                users = self.damaged(exposed, label, number)
                answer, result = self.apply("software_install", number)
                expected = self.expected_answer(answer, "software_install", "1.0.0")
                if users:
                    expected["set_aside"] = result.get("set_aside")
                self.assertEqual(result, expected)
                self.assertEqual(set_aside_view(self.prefix, result), users)
                installed = ["1.0.0"] if exposed else ["1.0.0", "1.2.0"]
                self.assert_exposes("1.0.0", installed, [CONTROL] if users else [])
                self.assertEqual(run("software", "--prefix", self.prefix).out, self.listing(*installed, exposed="1.0.0"))

    def test_software_remove_takes_the_version_off(self):
        for number, (exposed, label) in enumerate(CASES):
            with self.subTest(f"{label}, {'exposed' if exposed else 'not exposed'}"):
                users = self.damaged(exposed, label, number)
                answer, result = self.apply("software_remove", number)
                expected = {"state": "verified", "recovered": [], "operation": "software_remove", "command": COMMAND,
                            "version": "1.0.0", "removed": True, "plan_digest": answer["plan_digest"]}
                if users:
                    expected["set_aside"] = result.get("set_aside")
                self.assertEqual(result, expected)
                self.assertEqual(set_aside_view(self.prefix, result), users)
                extra = [CONTROL] if users else []
                if exposed:
                    self.assertEqual(sorted(os.listdir(self.prefix)), sorted([STORE, "bin", *extra]))
                    self.assertEqual(os.listdir(os.path.join(self.prefix, "bin")), [])
                    self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records"), [])
                    self.assertEqual(run("software", "--prefix", self.prefix).out, self.listing())
                    self.assertEqual(json.loads(self.launch_output().out), {
                        "state": "refused", "rejected": True, "reason": "provider_unavailable",
                        "detail": f"tolo is not installed under {self.prefix}: No such file or directory; "
                                  "run software_install first"})
                else:
                    self.assert_exposes("1.2.0", ["1.2.0"], extra)
                    self.assertEqual(run("software", "--prefix", self.prefix).out, self.listing("1.2.0", exposed="1.2.0"))
                # The version can be installed again, beside what was set aside.
                self.install("1.0.0", operation_id=f"again-{number}")
                self.assert_exposes("1.0.0", ["1.0.0"] if exposed else ["1.0.0", "1.2.0"], extra)
                self.assertEqual(set_aside_view(self.prefix, result), users)

    def test_a_deleted_tree_is_installed_again(self):
        # Its receipt outlives it; launch names software_install, which must
        # then put the version back rather than refuse over the receipt.
        for number, exposed in enumerate((True, False)):
            with self.subTest("exposed" if exposed else "not exposed"):
                self.damaged(exposed, "the executable edited", number)
                shutil.rmtree(os.path.join(self.prefix, "1.0.0"))
                if exposed:
                    self.assertEqual(json.loads(self.launch_output().out)["detail"],
                                     f"tolo is not exposed under {self.prefix}: No such file or directory; "
                                     f"plan-operation --target {self.target} --prefix "
                                     f"{self.prefix} --json --operation software_install --software-version 1.0.0 "
                                     "(with the caller's --provider-release-digest, --operation-id and "
                                     "--expires-at), then apply-operation with that plan and the archive it names, "
                                     "installs 1.0.0 again and exposes it, setting aside what it finds changed")
                answer, result = self.apply("software_install", number)
                self.assertEqual(result, self.expected_answer(answer, "software_install", "1.0.0"))
                self.assert_exposes("1.0.0", ["1.0.0"] if exposed else ["1.0.0", "1.2.0"])

    def test_software_update_moves_off_a_damaged_exposure(self):
        # The exposed version's tree is left as the user left it: the update
        # does not pin it. Only the file in the way at bin/tolo is set aside.
        self.install("1.0.0")
        tree = DAMAGES["the executable edited"](self.prefix, "1.0.0")
        users = DAMAGES["the command replaced by a file"](self.prefix, "1.0.0")
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        result = json.loads(run(*self.software_args(answer, "1.2.0", name="update.json")).out)
        self.assertEqual(result, dict(self.expected_answer(answer, "software_update", "1.2.0"),
                                      set_aside=result.get("set_aside")))
        self.assertEqual(set_aside_view(self.prefix, result), users)
        self.assertEqual(view_below(self.prefix, "1.0.0"), tree)
        self.assertEqual(run("software", "--prefix", self.prefix).out, self.listing("1.0.0", "1.2.0", exposed="1.2.0"))
        launched = self.launch_output()
        self.assertEqual((launched.code, launched.out.splitlines()[0]), (0, "tolo 1.2.0"))


if __name__ == "__main__":
    unittest.main()
