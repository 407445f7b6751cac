"""A forward change never drops a value of the user's under a key the
provider owns in a shared file: where the value is no longer what the
provider wrote there, the change is refused, naming the file, the key and
the way out, which is then followed as written with the user's bytes
ending exact. A value as written, re-indented or not, goes as before."""

import json
import os
import shutil
import unittest

from apply_support import read, write
from forward_support import ForwardTest, as_an_earlier_build_left_it, contribution_bundle, forward_plan
from support import run

MISMATCH = "forward configuration requires the original bound plan and unchanged owned state"
USER = b'{\n  "theme": "dark"\n}\n'
MODEL = b'{"model": {"name": "m"}}'
OTHER_MODEL = b'{"model": {"name": "other"}}'
CONTRIBUTES = "this bundle carries contributions, which only a forward change applies"


def edited_refusal(path, keys, verb, instead):
    one = len(keys) == 1
    return ("%s; %s no longer holds what this provider recorded writing under the key%s %s: the value%s there now %s "
            "the user's, and a forward change, which keeps no backup to give %s back from, would %s; no effect was "
            "made; %s" % (MISMATCH, path, "" if one else "s", ", ".join(keys), "" if one else "s",
                          "is" if one else "are", "it" if one else "them", verb, instead))


def unproven_refusal(path, keys, why, verb, instead):
    one = len(keys) == 1
    return ("%s; nothing this provider recorded proves that %s still holds what it wrote under the key%s %s: the "
            "provider state keeps no digest of %s, and %s, so the value%s there may be the user's, and a forward "
            "change, which keeps no backup to give %s back from, would %s; no effect was made; %s"
            % (MISMATCH, path, "" if one else "s", ", ".join(keys), "that value" if one else "those values", why,
               "" if one else "s", "it" if one else "them", verb, instead))


def backup_first(path, target):
    return ("the same plan-operation without --recovery-mode forward takes a backup that holds %s before it changes "
            "it, and restore --target %s gives it back" % (path, target))


def key_taken_out_first(path, key):
    return ("%s, so the backup path, which would take a backup of %s first, cannot take this change; once the user "
            "has taken the key %s out of %s, keeping its value, plan again with a bundle whose contribution to %s is "
            "planned against it as it then stands" % (CONTRIBUTES, path, key, path, path))


def as_left_by(target, older):
    """The state as a build that kept `older` of the digests inside the
    state file left it: "files" (those of files alone), "none" or "both"."""
    kept = {"files": ("written_file_digests",), "none": (), "both": ("written_file_digests", "written_key_digests")}
    as_an_earlier_build_left_it(target, kept[older])


def edit(target, path, old, new):
    text = read(target, path)
    assert old in text, (old, text)
    write(target, path, text.replace(old, new))


def reindent(target, path):
    """The same JSON document laid out anew, four blanks to a level."""
    write(target, path, (json.dumps(json.loads(read(target, path)), indent=4) + "\n").encode())


class UserValueTest(ForwardTest):
    def empty_target(self):
        shutil.rmtree(self.target)
        os.mkdir(self.target)

    def forward_install(self, number):
        write(self.target, "settings.json", USER)
        self.assertIsNone(self.plan_and_apply("install", {"settings.json": MODEL},
                                              {"settings.json": ("json/1", "model", USER)}, f"install-{number}"))

    def backup_path_install(self, number):
        """The backup path writes theme over the user's value, keeping it."""
        write(self.target, "settings.json", USER)
        self.assertIsNone(self.plan_and_apply("install", {"settings.json": b'{"theme": "light"}'}, {},
                                              f"install-{number}", forward=False))

    def refused_then_backup_path(self, number, operation, files, contributions, detail):
        """The forward change refused at planning and at the apply of a plan
        bound to the target as it stands, changing nothing; then the way out
        the refusal names: the same plan-operation on the backup path, and
        restore giving the user's file back exact."""
        kept, before = read(self.target, "settings.json"), self.target_files()
        refused = self.plan_and_apply(operation, files, contributions, f"forward-{number}")
        self.assertEqual(refused, {"state": "refused", "rejected": True, "reason": "stale", "detail": detail})
        bundle = () if files is None else contribution_bundle(self.tmp, files, contributions,
                                                              name=f"bound-{number}.zip")
        self.assert_forward_refused(forward_plan(self.target, operation, bundle or None,
                                                 operation_id=f"bound-{number}"), bundle, "stale", detail)
        self.assertEqual(self.target_files(), before)
        self.assertIsNone(self.plan_and_apply(operation, files, contributions, f"backup-{number}", forward=False))
        result = run("restore", "--target", self.target)
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(read(self.target, "settings.json"), kept)

    def test_a_value_of_the_users_is_never_dropped(self):
        """The user's own value under a key the provider owns, left by a
        forward contribution or by the backup path, refuses the forward
        change that would take it out or write over it."""
        taken_out = backup_first("settings.json", self.target)
        cases = [
            # name, first install, edit of the owned value, state as an older build left it (None: this build's),
            # the forward change (operation, files, contributions), the refusal (kind, verb)
            ("a forward contribution, then a forward remove", "forward", (b'"m"', b'"mine"'), None,
             ("remove", None, {}), ("edited", "take it out")),
            ("the backup path's value over the user's, then a forward remove that gives the older one back",
             "backup", (b'"light"', b'"solarized"'), None, ("remove", None, {}), ("edited", "write over it")),
            ("the backup path's value, then a forward install of another file", "backup",
             (b'"light"', b'"solarized"'), None, ("install", {"prompts/review.md": b"review\n"}, {}),
             ("edited", "write over it")),
            ("an older build's state keeping both digests inside", "forward", (b'"m"', b'"mine"'), "both",
             ("remove", None, {}), ("edited", "take it out")),
            ("an older build's state keeping file digests", "forward", (b'"m"', b'"mine"'), "files",
             ("remove", None, {}), ("settings.json no longer holds the bytes it wrote there", "take it out")),
            ("an older build's state keeping no digests", "forward", (b'"m"', b'"mine"'), "none",
             ("remove", None, {}),
             ("the files it wrote no longer match the target identity it recorded", "take it out")),
        ]
        for number, (name, first, change_of_value, older, change, (kind, verb)) in enumerate(cases):
            with self.subTest(name):
                self.empty_target()
                (self.forward_install if first == "forward" else self.backup_path_install)(number)
                if older:
                    as_left_by(self.target, older)
                edit(self.target, "settings.json", *change_of_value)
                key = "model" if first == "forward" else "theme"
                detail = (edited_refusal("settings.json", [key], verb, taken_out) if kind == "edited" else
                          unproven_refusal("settings.json", [key], kind, verb, taken_out))
                self.refused_then_backup_path(number, *change, detail)

    def test_a_contributing_replace_over_the_users_value(self):
        """A bundle carrying contributions cannot go the backup path: the
        refusal names the key to take out first, and a bundle planned
        against the file as it then stands goes forward, keeping every byte
        of the user's."""
        self.forward_install(0)
        edit(self.target, "settings.json", b'"m"', b'"mine"')
        edited = read(self.target, "settings.json")
        before = self.target_files()
        refused = self.plan_and_apply("replace", {"settings.json": OTHER_MODEL},
                                      {"settings.json": ("json/1", "model", edited)}, "replace-1")
        self.assertEqual(refused, {"state": "refused", "rejected": True, "reason": "stale", "detail": edited_refusal(
            "settings.json", ["model"], "write over it", key_taken_out_first("settings.json", "model"))})
        self.assertEqual(self.target_files(), before)
        # The user keeps the value elsewhere and takes the key out.
        document = json.loads(edited)
        mine = document.pop("model")
        without = (json.dumps(document, indent=2) + "\n").encode()
        self.assertEqual(without, USER)
        write(self.target, "settings.json", without)
        self.assertIsNone(self.plan_and_apply("replace", {"settings.json": OTHER_MODEL},
                                              {"settings.json": ("json/1", "model", without)}, "replace-2"))
        self.assertEqual(json.loads(read(self.target, "settings.json")), {"theme": "dark", "model": {"name": "other"}})
        self.assertEqual(mine, {"name": "mine"})
        self.assertIsNone(self.plan_and_apply("remove", None, {}, "remove-1"))
        self.assertEqual(read(self.target, "settings.json"), USER)

    def test_values_as_written_still_go(self):
        """Where the owned value is what the provider wrote, re-indented or
        not, or where only the user's own key changed, the forward remove
        goes as before; an older build's state proves it while the file or
        the target identity does."""
        cases = [
            # name, first install, the user's change (None: none), older state, the settings.json the remove leaves
            ("untouched", "forward", None, None, USER),
            ("the user's own key edited", "forward", (b'"dark"', b'"light"'), None, b'{\n  "theme": "light"\n}\n'),
            ("re-indented", "forward", "reindent", None, b'{\n    "theme": "dark"\n}\n'),
            ("the backup path's value, re-indented", "backup", "reindent", None, b'{\n    "theme": "dark"\n}\n'),
            ("re-indented under an older build's state keeping both digests inside", "forward", "reindent", "both",
             b'{\n    "theme": "dark"\n}\n'),
            ("untouched under an older build's state keeping file digests", "forward", None, "files", USER),
            ("untouched under an older build's state keeping no digests", "forward", None, "none", USER),
        ]
        for number, (name, first, change, older, end) in enumerate(cases):
            with self.subTest(name):
                self.empty_target()
                (self.forward_install if first == "forward" else self.backup_path_install)(number)
                if older:
                    as_left_by(self.target, older)
                if change == "reindent":
                    reindent(self.target, "settings.json")
                elif change:
                    edit(self.target, "settings.json", *change)
                self.assertIsNone(self.plan_and_apply("remove", None, {}, f"remove-{number}"))
                self.assertEqual(read(self.target, "settings.json"), end)


if __name__ == "__main__":
    unittest.main()
