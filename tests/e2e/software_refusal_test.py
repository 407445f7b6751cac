"""Software plans refused on prefixes changed by hand: every refusal leaves
no operation pending, whether it came before the run changed anything or
after (an installation it had begun is rolled back), so that once the
obstacle is gone the prefix accepts a new plan."""

import json
import os
import shutil
import unittest

from apply_support import snapshot, write
from software_support import CONTROL, STORE, SoftwareTest, set_aside_view, store_rows, view_below
from support import run

NO_RECEIPT = "software version has no installation receipt; reinstall its exact artifact to adopt unchanged legacy bytes"


def trees(prefix):
    """Everything under the prefix but its store."""
    return {path: value for path, value in snapshot(prefix).items() if not path.startswith(STORE)}


def hand_made_tree(prefix):
    write(prefix, "1.2.0/tolo/tolo", b"hand made\n")
    return lambda: shutil.rmtree(os.path.join(prefix, "1.2.0"))


class HostilePrefixes(SoftwareTest):
    def test_no_refusal_leaves_the_prefix_pending(self):
        self.install("1.0.0")
        # (what is changed by hand, the plan applied on it, the refusal)
        # A tree or exposure changed by hand, or a tree gone, is repaired
        # (software_repair_test), and a member of a form the provider never
        # writes is set aside (software_foreign_names_test); these are what
        # no repair takes on.
        cases = [
            ("a tree made by hand", hand_made_tree, "software_remove", "1.2.0",
             f"{NO_RECEIPT}; {self.prefix}/1.2.0 has no receipt in the records of {self.prefix}: software_install of "
             "1.2.0 installs it again and exposes it, and a software_remove planned after that removes it"),
        ]
        for number, (label, arrange, operation, version, detail) in enumerate(cases, start=2):
            with self.subTest(f"{label}, then {operation} {version}"):
                put_back = arrange(self.prefix)
                answer = self.software_plan(operation, version, operation_id=f"op-{number}")
                artifacts = [] if operation == "software_remove" else None
                args = self.software_args(answer, version, name=f"op-{number}.json", artifacts=artifacts)
                before = trees(self.prefix)
                result = run(*args)
                self.assertEqual((result.code, result.err), (0, ""))
                self.assertEqual(json.loads(result.out), {"state": "refused", "rejected": True,
                                                          "reason": "recovery_required", "detail": detail})
                self.assertEqual(trees(self.prefix), before)
                self.assertEqual(store_rows(self.prefix, "SELECT id FROM operations WHERE active=1"), [])
                self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records WHERE kind!='receipt'"), [])
                put_back()
                # A new plan is admitted and runs: here the removal of a
                # version that is not installed, which changes nothing.
                probe = self.software_plan("software_remove", "1.2.0", operation_id=f"probe-{number}")
                accepted = run(*self.software_args(probe, "1.2.0", name=f"probe-{number}.json", artifacts=[]))
                self.assertEqual(json.loads(accepted.out)["removed"], False, accepted.out)
        # An update over a tree made by hand sets that tree aside whole, once
        # the artifact's stands in its place, and names where it went.
        hand_made_tree(self.prefix)
        made = view_below(self.prefix, "1.2.0")
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-last")
        result = json.loads(run(*self.software_args(answer, "1.2.0", name="op-last.json")).out)
        self.assertEqual(result, dict(self.expected_answer(answer, "software_update", "1.2.0"),
                                      set_aside=result.get("set_aside")))
        self.assertEqual(set_aside_view(self.prefix, result), made)
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"], [CONTROL])


if __name__ == "__main__":
    unittest.main()
