"""A forward change after the backup path wrote a target, with the user
editing their own files in between: every road that takes the provider's
keys back gives the user's values back, and the user's bytes end exact."""

import json
import os
import shutil
import unittest

from apply_support import make_bundle, read, write
from forward_support import ForwardTest, contribution_bundle
from support import run


MISMATCH = "forward configuration requires the original bound plan and unchanged owned state"
WRITTEN = {"AGENTS.md": b"# rules\n", "prompts/review.md": b"review\n"}


def edited_refusal(path, verb, instead):
    return ("%s; %s no longer holds what this provider recorded writing there: the bytes it holds now are the "
            "user's, and a forward change, which keeps no backup to give them back from, would %s it; no effect was "
            "made; %s" % (MISMATCH, path, verb, instead))


def backup_first(path, target):
    return ("the same plan-operation without --recovery-mode forward takes a backup that holds %s before it changes "
            "it, and restore --target %s gives it back" % (path, target))


def moved_out_first(path, why):
    return ("%s, so the backup path, which would take a backup of it first, cannot take this change; once the user "
            "has moved %s out of the target, keeping its bytes, the same plan-operation goes on without them"
            % (why, path))


CONTRIBUTES = "this bundle carries contributions, which only a forward change applies"
OFF_THE_BACKUP_PATH = "contributions that only a forward remove takes back keep this target off the backup path"


class GivenBackTest(ForwardTest):
    def empty_target(self):
        shutil.rmtree(self.target)
        os.mkdir(self.target)

    def test_remove_gives_back_the_users_values(self):
        """The backup path writes over the user's keys and keeps their
        values; the backup-path remove and the forward remove each give the
        same bytes back, an edit the user made meanwhile kept."""
        cases = [
            # name, the user's settings, declared, the user's edit after the install (old, new) or None, end
            ("a value taken over", b'{\n  "theme": "dark",\n  "fontSize": 12\n}\n', b'{"theme": "light"}',
             None, b'{\n  "theme": "dark",\n  "fontSize": 12\n}\n'),
            ("a key added beside the user's", b'{\n  "fontSize": 12\n}\n', b'{"theme": "light"}',
             None, b'{\n  "fontSize": 12\n}\n'),
            ("a value taken over, then an edit of the user's", b'{"theme":"dark","fontSize":12}',
             b'{"theme": "light", "model": "m"}', (b'"fontSize":12', b'"fontSize":14'),
             b'{"theme":"dark","fontSize":14}'),
        ]
        for number, (name, user, declared, edit, end) in enumerate(cases):
            bundle = make_bundle(self.tmp, {"settings.json": declared}, name=f"bundle-{number}.zip")
            for road in ("backup path", "forward"):
                with self.subTest(name, road=road):
                    self.empty_target()
                    write(self.target, "settings.json", user)
                    self.applied(self.planned("install", *bundle, operation_id="install-1"), *bundle)
                    self.assertNotEqual(read(self.target, "settings.json"), user)
                    if edit:
                        edited = read(self.target, "settings.json")
                        self.assertIn(edit[0], edited)
                        write(self.target, "settings.json", edited.replace(*edit))
                    mode = ("--recovery-mode", "forward") if road == "forward" else ()
                    self.applied(self.planned("remove", *mode, operation_id="remove-1"))
                    self.assertEqual(read(self.target, "settings.json"), end)

    def test_contribution_over_values_kept_to_give_back(self):
        """A forward install contributing to a file whose keys the backup
        path took over from the user's values is refused, since the forward
        ledger would not keep those values; the forward remove it names
        gives them back, and the same bundle then goes forward and comes
        back off, the user's bytes exact."""
        user = b'{\n  "theme": "dark"\n}\n'
        write(self.target, "settings.json", user)
        self.assertIsNone(self.plan_and_apply("install", {"settings.json": b'{"theme": "light"}'}, {}, "backup-1",
                                              forward=False))
        installed = read(self.target, "settings.json")
        document = {"settings.json": b'{"model": {"name": "m"}}'}
        refused = self.plan_and_apply("install", document, {"settings.json": ("json/1", "model", installed)},
                                      "forward-1")
        remove = ("a forward remove (plan-operation --target %s --json --operation remove --recovery-mode forward, "
                  "with the caller's --provider-release-digest, --operation-id and --expires-at, then "
                  "apply-operation with its plan)" % self.target)
        self.assertEqual(refused, {"state": "refused", "rejected": True, "reason": "stale", "detail": (
            "%s; settings.json holds theme that this provider wrote over values of the user's, which it keeps to "
            "give back, and a forward change, which records only the keys it owns, would lose them; no effect was "
            "made; once %s has given them back, plan again" % (MISMATCH, remove))})
        self.assertEqual(read(self.target, "settings.json"), installed)
        self.assertIsNone(self.plan_and_apply("remove", None, {}, "forward-2"))
        self.assertEqual(read(self.target, "settings.json"), user)
        self.assertIsNone(self.plan_and_apply("install", document, {"settings.json": ("json/1", "model", user)},
                                              "forward-3"))
        self.assertIsNone(self.plan_and_apply("remove", None, {}, "forward-4"))
        self.assertEqual(read(self.target, "settings.json"), user)

    def plan_and_apply(self, operation, files, contributions, operation_id, forward=True):
        """`operation` planned with a bundle declaring `files` (none for a
        remove) and applied; gives plan-operation's answer when refused."""
        bundle = ()
        if files is not None:
            bundle = contribution_bundle(self.tmp, files, contributions, name=operation_id + ".zip")
        answer = self.planned(operation, *(("--recovery-mode", "forward") if forward else ()), *bundle,
                              operation_id=operation_id)
        if answer["state"] == "refused":
            return answer
        self.applied(answer, *bundle)
        return None

    def test_edited_written_file_is_never_dropped(self):
        """A file the provider wrote and the user then edited is neither
        removed nor written over by a forward change; the way out the
        refusal names is followed as written and the user's bytes come back
        exact. Files as the provider wrote them go as before."""
        jsonc = {"extensions/agent.jsonc": b'{"model": {"name": "m"}}'}
        contributed = {"extensions/agent.jsonc": ("json/1", "model", None)}
        skill = {"skills/demo/SKILL.md": b"demo\n"}
        cases = [
            # name, first install (files, contributions, forward), edited path, the forward change
            # (operation, files, contributions), the verb, the way out (None: backup path, else why moved out)
            ("backup path, then an unrelated forward install", (WRITTEN, {}, False), "AGENTS.md",
             ("install", skill, {}), "remove", None),
            ("backup path, then a forward replace", (WRITTEN, {}, False), "prompts/review.md",
             ("replace", {**WRITTEN, "prompts/review.md": b"other\n"}, {}), "write over", None),
            ("backup path, then a forward remove", (WRITTEN, {}, False), "prompts/review.md",
             ("remove", None, {}), "remove", None),
            ("backup path, then a forward install that contributes", (WRITTEN, {}, False), "AGENTS.md",
             ("install", jsonc, contributed), "remove", CONTRIBUTES),
            ("forward install, then a forward remove", ({**WRITTEN, **jsonc}, contributed, True), "prompts/review.md",
             ("remove", None, {}), "remove", OFF_THE_BACKUP_PATH),
        ]
        for number, (name, first, edited, change, verb, moved) in enumerate(cases):
            with self.subTest(name):
                self.empty_target()
                self.assertIsNone(self.plan_and_apply("install", first[0], first[1], f"first-{number}",
                                                      forward=first[2]))
                user = read(self.target, edited) + b"- a rule of the user's\n"
                write(self.target, edited, user)
                before = self.target_files()
                operation, files, contributions = change
                refused = self.plan_and_apply(operation, files, contributions, f"forward-{number}")
                self.assertEqual(refused, {"state": "refused", "rejected": True, "reason": "stale",
                                           "detail": edited_refusal(edited, verb, moved_out_first(edited, moved)
                                                                    if moved else backup_first(edited, self.target))})
                self.assertEqual(self.target_files(), before)
                if moved:
                    kept = os.path.join(self.tmp, f"kept-{number}")
                    os.rename(os.path.join(self.target, edited), kept)
                    self.assertIsNone(self.plan_and_apply(operation, files, contributions, f"again-{number}"))
                    self.assertEqual(read(self.tmp, kept), user)
                else:
                    self.assertIsNone(self.plan_and_apply(operation, files, contributions, f"backup-{number}",
                                                          forward=False))
                    result = run("restore", "--target", self.target)
                    self.assertEqual((result.code, result.err), (0, ""))
                    self.assertEqual(read(self.target, edited), user)

    def test_files_as_written_still_go(self):
        """A forward remove after the backup path wrote the files, none of
        them edited, removes them all."""
        self.assertIsNone(self.plan_and_apply("install", WRITTEN, {}, "first", forward=False))
        self.assertIsNone(self.plan_and_apply("remove", None, {}, "remove"))
        for path in WRITTEN:
            self.assertFalse(os.path.lexists(os.path.join(self.target, path)), path)


if __name__ == "__main__":
    unittest.main()
