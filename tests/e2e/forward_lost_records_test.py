"""After every record of a forward install was lost, a value the user wrote
since under a key the install had contributed is the user's: the roads the
answers name leave that file as it stands, say so, and finish, taking the
provider's keys out of every other file the install wrote into."""

import json
import os
import re
import shutil

from apply_support import (CONTROL, STATE_FILE, plan_digest, read, reinstall_road, run_named_commands,
                           run_named_forward_remove, run_named_reinstall_road, structured_refusal, write)
from forward_crash_support import BACKUP_PATH
from forward_support import MISMATCH, SET_ASIDE, ForwardTest, contribution_bundle, expected_journal
from support import run

JSONC, TOML, NEW, WHOLE = "extensions/agent.jsonc", "themes/editor.toml", "extensions/new.json", "extensions/whole.json"
USER_JSONC = b'{\n  // mine\n  "theme": "dark",\n}\n'
USER_TOML = b'# mine\nfont = "mono"\n\n[colors]\nbg = "black"\n\n'
CONTRIBUTED = {JSONC: b'{"model": {"name": "m"}}\n', TOML: b'[agent]\nname = "a"\n', NEW: b'{"tools": {"x": 1}}\n',
               WHOLE: b'{"w": 1}\n'}
CONTRIBUTIONS = {JSONC: ("json/1", "model", USER_JSONC), TOML: ("toml/1", "agent", USER_TOML),
                 NEW: ("json/1", "tools", None)}


def left_as_users(path):
    return (f"leave {path} as it stands: what it holds under the keys this provider wrote there is not what it wrote, "
            "and records this provider kept of it were lost since, so it is the user's, and no record names it as "
            "this provider's any more")


class UsersValueAfterLostRecordsTest(ForwardTest):
    def installed_then_lost(self, name, paths):
        """A forward install writing `paths` of the bundle above, then its
        store zeroed and the written-fields record damaged, and recovery run:
        every file it wrote into is then one nothing proves the keys of."""
        self.target = os.path.join(self.tmp, name)
        os.mkdir(self.target)
        write(self.target, JSONC, USER_JSONC)
        write(self.target, TOML, USER_TOML)
        bundle_file = os.path.join(self.tmp, name + ".zip")
        bundle = contribution_bundle(self.tmp, {p: CONTRIBUTED[p] for p in paths},
                                     {p: c for p, c in CONTRIBUTIONS.items() if p in paths},
                                     name=os.path.basename(bundle_file))
        planned = self.plan("install", "--recovery-mode", "forward", *bundle, operation_id="op-forward")
        self.assertEqual(self.apply(planned, *bundle)["state"], "verified")
        store = os.path.join(self.target, CONTROL, "forward", "records.sqlite3")
        with open(store, "r+b") as f:
            f.write(bytes(os.path.getsize(store)))
        write(self.target, os.path.join(CONTROL, "written-fields.json"), b"garbage\n")
        self.assertEqual(self.recover()["state"], "verified")
        return bundle_file, bundle

    def test_a_value_the_user_wrote_since_is_left_as_theirs(self):
        edits = {  # how the user changed a file since: (path, bytes it then holds)
            "a TOML value": (TOML, USER_TOML + b'[agent]\nname = "mine"\n'),
            "a JSONC value": (JSONC, b'{\n  // mine\n  "theme": "dark",\n  "model": {"name": "mine"},\n}\n'),
            "a JSON value in a file the install made": (NEW, b'{"tools": {"x": 2}}\n'),
            "the key taken out": (TOML, USER_TOML + b'[other]\nname = "a"\n'),
            "a file written whole": (WHOLE, b'{"w": 2}\n'),
        }
        for number, (how, (edited, mine)) in enumerate(edits.items()):
            with self.subTest(how):
                bundle_file, bundle = self.installed_then_lost(f"all-{number}", list(CONTRIBUTED))
                write(self.target, edited, mine)
                # The maintenance remove names the install planned again,
                # then the forward remove: followed as written, both finish.
                refused = run("remove", "--target", self.target)
                self.assertEqual(refused.code, 1)
                self.assertIn(reinstall_road(self.target, 1, bundle), refused.err)
                again, removed = run_named_reinstall_road(refused.err, bundle_file, self.tmp)
                self.assertEqual((again["state"], again["detail"]), ("verified", left_as_users(edited)))
                self.assertEqual((removed["state"], removed.get("detail")), ("verified", None))
                expected = {JSONC: USER_JSONC, TOML: USER_TOML, edited: mine}
                self.assertEqual({p: read(self.target, p) for p in expected}, expected)
                if edited != NEW:
                    self.assertEqual(json.loads(read(self.target, NEW)), {})
                self.assertEqual(os.path.lexists(os.path.join(self.target, WHOLE)), edited == WHOLE)
                self.assertEqual(self.state()["written_paths"], [])

    def test_the_forward_remove_leaves_it_where_nothing_else_is_unproven(self):
        """Only the TOML file contributed to, its value changed since: the
        forward remove itself leaves it, says so, and finishes; where the
        value is still what the provider wrote, the road named is the
        install planned again, as before."""
        mine = USER_TOML + b'[agent]\nname = "mine"\n'
        for name, holds, left in (("changed", mine, True), ("as written", None, False)):
            with self.subTest(name):
                bundle_file, bundle = self.installed_then_lost("toml-" + name.replace(" ", "-"), [TOML])
                if holds:
                    write(self.target, TOML, holds)
                planned = self.planned("remove", "--recovery-mode", "forward", operation_id="op-remove")
                if left:
                    self.assertEqual(planned["effects"], ["withdraw recorded configuration without creating a backup",
                                                          left_as_users(TOML)])
                    answer = self.apply(planned)
                    self.assertEqual((answer["state"], answer["detail"]), ("verified", left_as_users(TOML)))
                    self.assertEqual(read(self.target, TOML), mine)
                else:
                    self.assertEqual(planned, {
                        "state": "refused", "rejected": True, "reason": "stale",
                        "detail": f"{MISMATCH}; {TOML} holds keys a forward install contributed that no record "
                                  "names any more, so a forward change cannot tell them from the user's; no effect "
                                  f"was made; {reinstall_road(self.target, 1, bundle)}"})
                    applied = run_named_reinstall_road(planned["detail"], bundle_file, self.tmp)
                    self.assertEqual([result["state"] for result in applied], ["verified", "verified"])
                    self.assertEqual(read(self.target, TOML), USER_TOML)
                self.assertEqual(self.state()["written_paths"], [])
                self.assertFalse(json.loads(run("recover-operation", "--target", self.target, "--json").out)
                                 ["recovered"])


    def test_an_unfinished_install_whose_plan_was_lost(self):
        """A forward install recovery set aside unfinished, its store gone
        and its plan lost, only its journal kept in the backup archive. Every
        command names the same install planned again under its operation id
        with the bundle it applied; followed as written, it records what the
        install wrote where each file holds exactly that and writes the rest,
        and the forward remove then gives the user's bytes back."""
        rows = [  # which files the install had changed before it stopped
            ("every file", ()),
            ("not yet the TOML file", (TOML,)),
        ]
        for number, (name, untouched) in enumerate(rows):
            with self.subTest(name):
                self.target = os.path.join(self.tmp, f"set-aside-{number}")
                os.mkdir(self.target)
                users = {JSONC: USER_JSONC, TOML: USER_TOML}
                for path, data in users.items():
                    write(self.target, path, data)
                bundle_file = os.path.join(self.tmp, f"set-aside-{number}.zip")
                bundle = contribution_bundle(self.tmp, CONTRIBUTED, CONTRIBUTIONS, name=os.path.basename(bundle_file))
                planned = self.plan("install", "--recovery-mode", "forward", *bundle, operation_id="op-9")
                self.assertEqual(self.apply(planned, *bundle)["state"], "verified")
                installed = read(self.target, TOML)
                # What recovery leaves once it set the store aside before the
                # install finished: no store, no record, no state, and the
                # journal kept; the plan itself is lost.
                for path in (self.control("forward"), self.control("written-fields.json"),
                             os.path.join(self.target, STATE_FILE)):
                    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
                for path in untouched:
                    write(self.target, path, users[path])
                journal = self.control("backups", "incomplete", "unfinished-journal.json-0")
                os.makedirs(os.path.dirname(journal), mode=0o700)
                with open(journal, "wb") as f:
                    f.write(expected_journal(planned["plan"], plan_digest(planned["plan"])))
                waiting = lambda why: SET_ASIDE.format(operation="op-9 (install)", journal=journal, why=why)
                stopped = {path: read(self.target, path) for path in (JSONC, TOML, NEW, WHOLE)}

                self.assertIn(f"\nPending  {waiting('')}\n", run("status", "--target", self.target).out)
                removed = run("remove", "--target", self.target)
                self.assertEqual((removed.code, removed.err),
                                 (1, f"tolo-setup-system: recovery_required: {waiting(BACKUP_PATH)}\n"))
                restored = run("restore", "--target", self.target)
                self.assertEqual((restored.code, restored.err),
                                 (1, f"tolo-setup-system: recovery_required: {waiting(BACKUP_PATH)}\n"))
                self.assertEqual(self.recover(), {"state": "verified", "recovered": False,
                                                  "detail": "no journal is published; there is nothing to resolve; "
                                                            + waiting("")})
                refused = self.planned("remove", "--recovery-mode", "forward", operation_id="op-2")
                self.assertEqual(refused, {"state": "refused", "rejected": True, "reason": "recovery_required",
                                           "detail": waiting(", so no other forward operation is planned")})
                self.assertEqual({path: read(self.target, path) for path in stopped}, stopped)

                # The road the answers name, placeholders filled from the bundle.
                flags = dict(zip(bundle[0::2], bundle[1::2]))
                found = re.search(r"should that plan be lost, .*?: (plan-operation .*?), then (apply-operation .*?); "
                                  "the placeholders", refused["detail"])
                commands = []
                for command in found.groups():
                    for flag, placeholder in (("--bundle", "<bundle-file>"), ("--bundle-format", "<bundle-format>"),
                                              ("--bundle-digest", "<bundle-digest>"),
                                              ("--artifact-digest", "<artifact-digest>"),
                                              ("--bundle-size", "<bundle-size>")):
                        command = command.replace(placeholder, flags[flag])
                    commands.append(command)
                self.assertIn("--operation-id op-9 ", commands[0])
                self.assertEqual(run_named_commands(*commands, self.tmp, "op-9")["state"], "verified")
                self.assertEqual(read(self.target, TOML), installed)
                remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-10")
                self.assertEqual(self.apply(remove)["state"], "verified")
                self.assertEqual({path: read(self.target, path) for path in users}, users)
                self.assertFalse(os.path.lexists(os.path.join(self.target, WHOLE)))


SETTINGS = "settings.json"
USER_SETTINGS = b'{\n  "theme": "dark"\n}\n'
STORE_LOST_FILES = {SETTINGS: b'{"model": {"name": "m"}}', JSONC: CONTRIBUTED[JSONC], TOML: CONTRIBUTED[TOML],
                    "prompts/review.md": b"review\n"}
STORE_LOST_HOSTS = {SETTINGS: ("json/1", "model", USER_SETTINGS), JSONC: CONTRIBUTIONS[JSONC],
                    TOML: CONTRIBUTIONS[TOML]}


class UsersValueAfterLostStoreTest(ForwardTest):
    """Only the forward store lost, the written-fields record and the
    provider state standing: a file the user changed since under a key the
    install contributed is left as theirs by the forward remove every answer
    names, which takes the provider's keys out of every other file."""

    def installed(self, name):
        self.target = os.path.join(self.tmp, name)
        os.mkdir(self.target)
        users = {SETTINGS: USER_SETTINGS, JSONC: USER_JSONC, TOML: USER_TOML}
        for path, data in users.items():
            write(self.target, path, data)
        bundle = contribution_bundle(self.tmp, STORE_LOST_FILES, STORE_LOST_HOSTS, name=name + ".zip")
        self.applied(self.planned("install", "--recovery-mode", "forward", *bundle, operation_id="op-1"), *bundle)
        return users

    def lose_store(self, how):
        store = self.control("forward")
        if how == "deleted":
            shutil.rmtree(store)
            return
        with open(os.path.join(store, "records.sqlite3"), "r+b") as f:
            f.write(bytes(os.path.getsize(f.name)))

    def test_the_forward_remove_leaves_the_users_value(self):
        edits = {  # the file the user changed, and how: (old, new)
            SETTINGS: (b'"m"', b'"mine"'),
            JSONC: (b'"m"', b'"mine"'),
            TOML: (b'"a"', b'"mine"'),
        }
        for number, (how, (edited, (old, new))) in enumerate(
                (how, edit) for how in ("deleted", "set aside as damaged") for edit in edits.items()):
            with self.subTest(how, edited=edited):
                users = self.installed(f"store-{number}")
                self.lose_store(how)
                mine = read(self.target, edited).replace(old, new)
                write(self.target, edited, mine)
                # The maintenance remove names the forward remove.
                refused = run("remove", "--target", self.target)
                self.assertEqual((refused.code, refused.err), (1, "tolo-setup-system: unsupported_operation: "
                                                                  + structured_refusal(JSONC, self.target) + "\n"))
                if how != "deleted":
                    # Planned against a damaged store, it names what moves
                    # the store aside first.
                    planned = self.planned("remove", "--recovery-mode", "forward", operation_id="op-x")
                    self.assertIn(f"recover-operation --target {self.target} --json moves it aside", planned["detail"])
                    self.assertTrue(self.recover()["recovered"])
                answer = run_named_forward_remove(refused.err, self.tmp, "op-remove")
                self.assertEqual((answer["state"], answer["detail"]), ("verified", left_as_users(edited)))
                self.assertEqual({path: read(self.target, path) for path in users}, {**users, edited: mine})
                self.assertFalse(os.path.lexists(os.path.join(self.target, "prompts/review.md")))
                self.assertEqual(self.state()["written_paths"], [])
                self.assertEqual(read(self.target, os.path.join(CONTROL, "written-fields.json")), b"{}")
                # Nothing claims the file left any more: status names no
                # ownership, and a later remove keeps every byte of it.
                status = json.loads(run("status", "--target", self.target, "--json").out)
                self.assertEqual(status["configuration_ownership"], [])
                self.applied(self.planned("remove", "--recovery-mode", "forward", operation_id="op-later"))
                self.assertEqual({path: read(self.target, path) for path in users}, {**users, edited: mine})

    def test_a_contribution_over_the_users_value_names_that_remove(self):
        """A bundle planned against the file as it stands, contributing under
        the key whose value is now the user's: the refusal names the forward
        remove, which, followed as written, keeps the user's bytes."""
        users = self.installed("over")
        self.lose_store("deleted")
        mine = read(self.target, TOML).replace(b'"a"', b'"mine"')
        write(self.target, TOML, mine)
        bundle = contribution_bundle(self.tmp, {TOML: b'[agent]\nname = "b"\n'}, {TOML: ("toml/1", "agent", mine)},
                                     name="over-again.zip")
        refused = self.planned("replace", "--recovery-mode", "forward", *bundle, operation_id="op-2")
        self.assertEqual(refused["reason"], "stale")
        self.assertIn(f"{MISMATCH}; {TOML} no longer holds what this provider recorded writing under the key agent",
                      refused["detail"])
        self.assertIn(f"; or, the forward records of the operation that wrote the provider state being lost, a forward "
                      f"remove leaves {TOML} as it stands, as the user's, and takes out the rest of what this provider "
                      f"wrote: plan-operation --target {self.target} --json --operation remove ",
                      refused["detail"])
        answer = run_named_forward_remove(refused["detail"], self.tmp, "op-remove")
        self.assertEqual((answer["state"], answer["detail"]), ("verified", left_as_users(TOML)))
        self.assertEqual({path: read(self.target, path) for path in users}, {**users, TOML: mine})

    def test_with_the_store_standing_the_value_is_still_refused(self):
        """The forward records kept, the same edit is refused as before: the
        file is left only once they are lost."""
        self.installed("kept")
        write(self.target, TOML, read(self.target, TOML).replace(b'"a"', b'"mine"'))
        refused = self.planned("remove", "--recovery-mode", "forward", operation_id="op-2")
        self.assertEqual(refused["reason"], "stale")
        self.assertIn(f"{TOML} no longer holds what this provider recorded writing under the key agent",
                      refused["detail"])
        self.assertNotIn("a forward remove leaves", refused["detail"])


if __name__ == "__main__":
    import unittest

    unittest.main()
