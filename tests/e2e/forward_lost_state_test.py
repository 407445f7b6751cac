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
import shutil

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


# The state file lost where nothing proves which install wrote the record
# that names keys: no forward store, or no completed row keeping that record.
# The install planned again with placeholders for its bundle, then a remove.
UNPROVEN = ("{state} is missing, and written-fields.json still names keys this provider owns in "
            "extensions/agent.jsonc, which only that file records as written, and no completed forward install or "
            "replace in the forward records keeps that record, so nothing proves which install wrote it and no "
            "forward change can tell which files and keys of the target are this provider's; no effect was made; "
            "the forward install that wrote that record, planned again with the bundle it applied, takes back only "
            "each file that still holds exactly what that bundle puts there and writes the provider state anew, and "
            "a forward remove then takes out what it wrote: plan-operation --target {target} --json --operation "
            "install --recovery-mode forward {bundle} --provider-release-digest {release} --operation-id "
            "<operation-id> --expires-at <expires-at>, then apply-operation --target {target} --json --plan "
            "<plan-file> --plan-digest <plan-digest> --provider-release-digest {release} {bundle}, then the same two "
            "with --operation remove, a new <operation-id> and no bundle; the placeholders are the caller's: "
            "<bundle-file> the bundle that install applied, with <bundle-format>, <bundle-digest> and "
            "<artifact-digest> the ones its plan-operation was given and <bundle-size> its size in bytes, "
            "<operation-id> a new operation identifier, <expires-at> a time to come such as "
            "2030-01-01T00:00:00.000Z, <plan-file> a file holding the \"plan\" member of plan-operation's answer and "
            "<plan-digest> that answer's \"plan_digest\"")
# The state file and the forward store lost after an install of whole files
# only: the record of no keys it left is the one a remove after it leaves.
STANDING = ("leave as they stand the files any forward install wrote whole here: {state} is missing, the one record "
            "that named them, and written-fields.json names no keys, as it stands both after an install that wrote "
            "only whole files and after the remove that took them out, and no forward records tell which came last, "
            "so nothing proves this provider wrote any file of the target, and no record names one as this "
            "provider's; should those files be gone, {road}")
UNPROVEN_FLAGS = ("--bundle <bundle-file> --bundle-format <bundle-format> --bundle-digest <bundle-digest> "
                  "--artifact-digest <artifact-digest> --bundle-size <bundle-size>")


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

    def installed_afresh(self, files, contributions):
        """A fresh target, then a forward install of the bundle as op-1: the
        user's files as they stood before it, and the bundle's flags."""
        self.setUp()
        user = self.user_files()
        bundle = contribution_bundle(self.tmp, files, contributions)
        self.applied(self.planned("install", "--recovery-mode", "forward", *bundle, operation_id="op-1"), *bundle)
        return user, bundle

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
                user, bundle = self.installed_afresh(files, contributions)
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

    def test_a_state_file_lost_where_nothing_proves_which_install_wrote_it(self):
        """No forward store, or no completed row keeping the record that still
        names keys: a remove is refused naming the install planned again,
        its bundle's values the caller's, then a remove; followed word for
        word, that road ends with the user's bytes exact."""
        cases = [  # name, what takes the proof away
            ("the forward store deleted", lambda: shutil.rmtree(self.control("forward"))),
            ("a row that keeps no record, as an earlier build completed it",
             lambda: self.store_exec("UPDATE operations SET context=CAST('{}' AS BLOB) WHERE id='op-1'")),
        ]
        for name, unprove in cases:
            with self.subTest(name):
                user, bundle = self.installed_afresh(CONTRIBUTED, CONTRIBUTIONS)
                state = os.path.join(self.target, STATE_FILE)
                os.unlink(state)
                unprove()
                installed = self.target_files()
                detail = MISMATCH + "; " + UNPROVEN.format(state=state, target=self.target, bundle=UNPROVEN_FLAGS,
                                                           release=info()["provider_build_digest"])
                before = snapshot(self.target)
                self.assertEqual(self.planned("remove", "--recovery-mode", "forward", operation_id="op-2"),
                                 {"state": "refused", "rejected": True, "reason": "stale", "detail": detail})
                self.assert_forward_refused(forward_plan(self.target, "remove", operation_id="op-2"), [], "stale",
                                            detail)
                # The apply opens the store it records operations in (a new
                # one where none stood), and changes nothing else.
                store = os.path.join(CONTROL, "forward")
                self.assertEqual({k: v for k, v in snapshot(self.target).items() if not k.startswith(store)},
                                 {k: v for k, v in before.items() if not k.startswith(store)})
                self.assertEqual(self.target_files(), installed)
                status = self.status()
                self.assertEqual((status["state"], status["configuration_ownership"]), ("unmanaged", None))

                applied = run_named_reinstall_road(detail, bundle[1], self.tmp, bundle)
                self.assertEqual([answer["state"] for answer in applied], ["verified", "verified"])
                self.assertEqual(self.user_files(), user)
                with open(self.control("written-fields.json"), "rb") as f:
                    self.assertEqual(f.read(), b"{}")
                status = self.status()
                self.assertEqual((status["state"], status["configuration_ownership"]), ("managed", []))

    def test_whole_files_with_the_state_file_and_the_store_lost(self):
        """Nothing tells the install from a remove after it: the remove takes
        out nothing and its plan and answer say the files stand, and why,
        naming the install planned again, its bundle's values the caller's,
        then a remove; followed word for word, from the plan or after the
        remove applied, that road takes the files out."""
        for applied_first in (False, True):
            with self.subTest(remove_applied_first=applied_first):
                user, bundle = self.installed_afresh(WHOLE, {})
                state = os.path.join(self.target, STATE_FILE)
                os.unlink(state)
                shutil.rmtree(self.control("forward"))
                installed = self.user_files()
                status = self.status()
                self.assertEqual((status["state"], status["provider_state"]["present"],
                                  status["configuration_ownership"]), ("unmanaged", False, []))
                road = UNPROVEN.format(state="", target=self.target, bundle=UNPROVEN_FLAGS,
                                       release=info()["provider_build_digest"]).split("; no effect was made; ")[1]
                standing = STANDING.format(state=state, road=road)
                report = run("status", "--target", self.target).out.splitlines()
                self.assertIn("Unproven files any forward install wrote whole here stand as they are: " +
                              standing.split(": ", 1)[1], report)
                planned = self.planned("remove", "--recovery-mode", "forward", operation_id="op-2")
                self.assertEqual(planned["effects"],
                                 ["withdraw recorded configuration without creating a backup", standing])
                if applied_first:
                    answer = self.apply(planned)
                    self.assertEqual((answer["state"], answer["detail"]), ("verified", standing))
                    self.assertEqual(self.user_files(), installed)
                applied = run_named_reinstall_road(standing, bundle[1], self.tmp, bundle)
                self.assertEqual([answer["state"] for answer in applied], ["verified", "verified"])
                self.assertEqual(self.user_files(), user)
                status = self.status()
                self.assertEqual((status["state"], status["configuration_ownership"]), ("managed", []))
                self.assertNotIn("Unproven", run("status", "--target", self.target).out)

    def test_with_nothing_proving_the_writer_only_a_host_as_it_was_made_is_taken_back(self):
        """The store deleted with the state file: the install planned again
        takes back a host only where it holds exactly what the contribution
        makes, and contributes anew to one the user took the key out of; one
        whose value under the key the user changed is refused, naming the
        user's step (the key out of the file) and the same road, which then
        ends with the user's bytes."""
        key_line = b'  "model": {"name": "m"},\n'
        cases = [  # name, the user's edit after the loss (old, new), refused until the user takes the key out
            ("the value under the key changed", (b'"name": "m"', b'"name": "mine"'), True),
            ("the key taken out by the user", (key_line, b""), False),
        ]
        for name, (old, new), refused in cases:
            with self.subTest(name):
                _, bundle = self.installed_afresh(CONTRIBUTED, CONTRIBUTIONS)
                host = os.path.join(self.target, "extensions/agent.jsonc")
                os.unlink(os.path.join(self.target, STATE_FILE))
                shutil.rmtree(self.control("forward"))
                with open(host, "rb") as f:
                    edited = f.read().replace(old, new)
                with open(host, "wb") as f:
                    f.write(edited)
                road = UNPROVEN.format(state="", target=self.target, bundle=UNPROVEN_FLAGS,
                                       release=info()["provider_build_digest"]).split("; no effect was made; ")[1]
                refusal = {"state": "refused", "rejected": True, "reason": "stale", "detail": (
                    MISMATCH + "; extensions/agent.jsonc holds keys a forward install contributed whose values only "
                    "the provider state file, lost since, recorded, and it does not hold what this bundle's "
                    "contribution of model makes of the bytes it was planned against, and nothing proves this is the "
                    "bundle the lost provider state recorded as applied, so nothing proves which of its keys are this "
                    "provider's; no effect was made; should what stands under them be the user's, once the user has "
                    "taken those keys out of extensions/agent.jsonc, keeping their values, the install below "
                    "contributes to it anew; " + road)}
                before = snapshot(self.target)
                planned = self.planned("install", "--recovery-mode", "forward", *bundle, operation_id="op-2")
                if refused:
                    self.assertEqual(planned, refusal)
                    self.assertEqual(snapshot(self.target), before)
                    # The user's step: the key out of the file.
                    edited = edited.replace(key_line, b"").replace(b'  "model": {"name": "mine"},\n', b"")
                    with open(host, "wb") as f:
                        f.write(edited)
                applied = run_named_reinstall_road(refusal["detail"], bundle[1], self.tmp, bundle)
                self.assertEqual([answer["state"] for answer in applied], ["verified", "verified"])
                with open(host, "rb") as f:
                    self.assertEqual(f.read(), edited)
                self.assertFalse(os.path.lexists(os.path.join(self.target, "prompts/review.md")))

    def test_a_state_file_lost_after_a_remove_that_completed_last(self):
        """Whole files installed and removed, then the state file deleted: both
        rows keep the record "{}", and only each row's place says the remove
        came last, so nothing of the provider's is left and a remove finds
        nothing to remove. Where the places do not say so (an install after
        the remove, or rows without their places), the loss is proven and the
        road past it named."""
        cases = [  # name, the operations after the install, whether the rows lose their places, refused
            ("the remove last", ("remove",), False, False),
            ("an install after the remove", ("remove", "install"), False, True),
            ("rows without their places", ("remove",), True, True),
        ]
        for name, later, unplaced, refused in cases:
            with self.subTest(name):
                user, bundle = self.installed_afresh(WHOLE, {})
                for n, operation in enumerate(later, 2):
                    extra = bundle if operation == "install" else ()
                    self.applied(self.planned(operation, "--recovery-mode", "forward", *extra,
                                              operation_id=f"op-{n}"), *extra)
                if unplaced:
                    self.store_exec("UPDATE operations SET "
                                    "context=CAST(json_remove(CAST(context AS TEXT), '$.sequence') AS BLOB)")
                state = os.path.join(self.target, STATE_FILE)
                os.unlink(state)
                left = self.user_files()
                status = self.status()
                self.assertEqual((status["state"], status["configuration_ownership"]),
                                 ("unmanaged", None if refused else []))
                planned = self.planned("remove", "--recovery-mode", "forward", operation_id="op-9")
                if refused:
                    flags = " ".join(["--bundle", "<bundle-file>", *bundle[2:8], "--bundle-size", "<bundle-size>"])
                    detail = MISMATCH + "; " + LOST.format(state=state, target=self.target, bundle=flags,
                                                           release=info()["provider_build_digest"])
                    self.assertEqual(planned, {"state": "refused", "rejected": True, "reason": "stale",
                                               "detail": detail})
                    applied = run_named_reinstall_road(detail, bundle[1], self.tmp)
                    self.assertEqual([answer["state"] for answer in applied], ["verified", "verified"])
                else:
                    self.assertEqual(left, user)
                    self.assertEqual(planned["effects"], ["withdraw recorded configuration without creating a backup"])
                    self.assertEqual(self.apply(planned)["state"], "verified")
                self.assertEqual(self.user_files(), user)
                self.assertEqual(self.state()["written_paths"], [])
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
                _, bundle = self.installed_afresh(CONTRIBUTED, CONTRIBUTIONS)
                host = os.path.join(self.target, "extensions/agent.jsonc")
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
