"""A forward install whose provider state file was then deleted. Only that
file named the files the install wrote whole and proved the values it wrote
under the keys it owns; the forward store's completed row, which keeps the
very written-fields record that still stands, proves it lost. A forward
remove, planned or applied from a plan made by hand, is refused and changes
nothing, naming the install planned again with the bundle it applied and
then a forward remove; that road, followed word for word, ends with the
user's bytes exact and the provider's files and keys gone, and status says
so."""

import json
import os

from apply_support import CONTROL, RELEASE, STATE_FILE, info, run_named_reinstall_road, snapshot, write
from forward_apply_test import EDITOR, FILES, SETTINGS, TOOLS
from forward_lost_records_test import left_as_users
from forward_support import MISMATCH, ForwardTest, contribution_bundle, forward_plan
from support import run

CONTRIBUTIONS = {"extensions/agent.jsonc": ("json/1", "model", SETTINGS),
                 "themes/editor.toml": ("toml/1", "agent", EDITOR)}
# The instruction file left out: a remove keeps the text around its region.
CONTRIBUTED = {path: FILES[path] for path in ("prompts/review.md", "extensions/agent.jsonc", "themes/editor.toml")}
WHOLE = {"prompts/review.md": b"review\n", "extensions/tools.json": TOOLS}
LOST = ("{state} is missing, and the forward records show that forward operation op-1 (install) completed, leaving "
        "written-fields.json as it stands beside the provider state it wrote, the one record of the files it wrote "
        "whole and of the values it wrote under the keys it owns; no effect was made; the forward install planned "
        "again as an install with the bundle it applied takes back each file that still holds what it put there and "
        "writes the provider state anew, and a forward remove then takes out what it wrote: plan-operation --target "
        "{target} --json --operation install --recovery-mode forward {bundle} --provider-release-digest {release} "
        "--operation-id <operation-id> --expires-at <expires-at>, then apply-operation --target {target} --json "
        "--plan <plan-file> --plan-digest <plan-digest> --provider-release-digest {release} {bundle}, then the same "
        "two with --operation remove, a new <operation-id> and no bundle; the placeholders are the caller's: "
        "<bundle-file> the bundle of that digest and <bundle-size> its size in bytes, <operation-id> a new operation "
        "identifier, <expires-at> a time to come such as 2030-01-01T00:00:00.000Z, <plan-file> a file holding the "
        "\"plan\" member of plan-operation's answer and <plan-digest> that answer's \"plan_digest\"")


class ForwardLostStateTest(ForwardTest):
    def setUp(self):
        super().setUp()
        write(self.target, "notes.txt", "mine\n")
        write(self.target, "settings.json", b'{"theme":"dark"}', mode=0o600)
        write(self.target, "extensions/agent.jsonc", SETTINGS, mode=0o640)
        write(self.target, "themes/editor.toml", EDITOR)

    def user_files(self):
        """The files of the target outside its control directory, but for
        the provider state file."""
        return {k: v for k, v in self.target_files().items() if v[0] == "file" and k != STATE_FILE}

    def status(self):
        result = run("status", "--target", self.target, "--json")
        self.assertEqual((result.code, result.err), (0, ""))
        return json.loads(result.out)

    def test_a_deleted_state_file_is_named_with_the_road_past_it(self):
        cases = [  # name, the files the bundle declares, its contributions
            ("contributed and whole", CONTRIBUTED, CONTRIBUTIONS),
            ("whole files only", WHOLE, {}),
        ]
        for name, files, contributions in cases:
            with self.subTest(name):
                self.setUp()
                user = self.user_files()
                bundle = contribution_bundle(self.tmp, files, contributions)
                self.applied(self.planned("install", "--recovery-mode", "forward", *bundle, operation_id="op-1"),
                             *bundle)
                state = os.path.join(self.target, STATE_FILE)
                os.unlink(state)
                installed = self.target_files()
                flags = " ".join(["--bundle", "<bundle-file>", *bundle[2:8], "--bundle-size", "<bundle-size>"])
                detail = MISMATCH + "; " + LOST.format(state=state, target=self.target, bundle=flags,
                                                       release=info()["provider_build_digest"])
                refusal = {"state": "refused", "rejected": True, "reason": "stale", "detail": detail}

                # Refused at planning and at apply; nothing changes.
                before = snapshot(self.target)
                planned = self.planned("remove", "--recovery-mode", "forward", operation_id="op-2")
                self.assertEqual(planned, refusal)
                self.assert_forward_refused(forward_plan(self.target, "remove", operation_id="op-2"), [], "stale",
                                            detail)
                self.assertEqual(snapshot(self.target), before)
                self.assertEqual(self.target_files(), installed)
                # Nothing left says which files are whose.
                status = self.status()
                self.assertEqual((status["state"], status["provider_state"]["present"],
                                  status["configuration_ownership"]), ("unmanaged", False, None))

                applied = run_named_reinstall_road(detail, bundle[1], self.tmp)
                self.assertEqual([answer["state"] for answer in applied], ["verified", "verified"])
                self.assertEqual(self.user_files(), user)
                self.assertEqual(self.state()["written_paths"], [])
                with open(self.control("written-fields.json"), "rb") as f:
                    self.assertEqual(f.read(), b"{}")
                status = self.status()
                self.assertEqual((status["state"], status["configuration_ownership"]), ("managed", []))

    def test_an_install_planned_again_takes_back_only_what_it_proves(self):
        """With the state file lost, the install planned again with the
        bundle it applied takes a host back where the value under its key is
        what the contribution puts there, the user's other edits kept, and
        contributes anew to one the user took the key out of; where the user
        changed that value, the file is the user's: the install leaves it as
        it stands and says so, and the remove after it leaves it too."""
        cases = [  # name, the user's edit of the host after the install (old, new), left as the user's
            ("a comment added", (b"}\n", b"}\n// later\n"), False),
            ("the key taken out by the user", (b'  "model": {"name": "m"},\n', b""), False),
            ("the value under the key changed", (b'"name": "m"', b'"name": "mine"'), True),
        ]
        for name, (old, new), users in cases:
            with self.subTest(name):
                self.setUp()
                host = os.path.join(self.target, "extensions/agent.jsonc")
                bundle = contribution_bundle(self.tmp, CONTRIBUTED, CONTRIBUTIONS)
                self.applied(self.planned("install", "--recovery-mode", "forward", *bundle, operation_id="op-1"),
                             *bundle)
                os.unlink(os.path.join(self.target, STATE_FILE))
                with open(host, "rb") as f:
                    edited = f.read().replace(old, new)
                with open(host, "wb") as f:
                    f.write(edited)
                answer = self.planned("install", "--recovery-mode", "forward", *bundle, operation_id="op-2")
                if users:
                    self.assertIn(left_as_users("extensions/agent.jsonc"), answer["effects"])
                    self.assertEqual(self.apply(answer, *bundle)["detail"], left_as_users("extensions/agent.jsonc"))
                else:
                    self.applied(answer, *bundle)
                self.applied(self.planned("remove", "--recovery-mode", "forward", operation_id="op-3"))
                with open(host, "rb") as f:
                    self.assertEqual(f.read(), edited if users else SETTINGS.replace(old, new))
                self.assertFalse(os.path.lexists(os.path.join(self.target, "prompts/review.md")))


if __name__ == "__main__":
    import unittest

    unittest.main()
