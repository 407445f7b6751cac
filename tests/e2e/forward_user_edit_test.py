"""A forward change after the backup path wrote a target, with the user
editing their own files in between: every road that takes the provider's
keys back gives the user's values back, and the user's bytes end exact."""

import os
import shutil
import unittest

from apply_support import make_bundle, read, write
from forward_support import ForwardTest, as_an_earlier_build_left_it, contribution_bundle, forward_plan
from support import run


MISMATCH = "forward configuration requires the original bound plan and unchanged owned state"
WRITTEN = {"AGENTS.md": b"# rules\n", "prompts/review.md": b"review\n"}
# What the state file kept inside before the digest record: "inside", the
# digests of files and of values; "none", those of values alone.
KEPT_INSIDE = {"inside": ("written_file_digests", "written_key_digests"), "none": ("written_key_digests",)}


def edited_refusal(path, verb, instead):
    return ("%s; %s no longer holds what this provider recorded writing there: the bytes it holds now are the "
            "user's, and a forward change, which keeps no backup to give them back from, would %s it; no effect was "
            "made; %s" % (MISMATCH, path, verb, instead))


def unproven_refusal(paths, verb, instead):
    """The refusal naming the written files nothing proves: `paths` in byte order."""
    one = len(paths) == 1
    return ("%s; nothing this provider recorded proves that %s still %s what it wrote there: the provider state keeps "
            "no digest of %s, and the files it wrote no longer match the target identity it recorded, so the bytes "
            "%s may be the user's, and a forward change, which keeps no backup to give them back from, would %s %s; "
            "no effect was made; %s" % (MISMATCH, ", ".join(paths), "holds" if one else "hold", "it" if one else "them",
                          "it holds" if one else "they hold", verb, "it" if one else "them", instead))


def backup_first(paths, target):
    it = "it" if len(paths) == 1 else "them"
    return ("the same plan-operation without --recovery-mode forward takes a backup that holds %s before it changes "
            "%s, and restore --target %s gives %s back" % (", ".join(paths), it, target, it))


def moved_out_first(paths, why):
    one = len(paths) == 1
    return ("%s, so the backup path, which would take a backup of %s first, cannot take this change; once the user "
            "has moved %s out of the target, keeping %s bytes, the same plan-operation goes on without them"
            % (why, "it" if one else "them", ", ".join(paths), "its" if one else "their"))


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

    def test_edited_written_file_is_never_dropped(self):
        """A file the provider wrote and the user then edited is neither
        removed nor written over by a forward change. Where an older build
        left the state file with no digests, nothing proves any written file
        once one has changed, and every one the change would drop is named.
        The way out the refusal names is followed as written and the user's
        bytes come back exact."""
        jsonc = {"extensions/agent.jsonc": b'{"model": {"name": "m"}}'}
        contributed = {"extensions/agent.jsonc": ("json/1", "model", None)}
        skill = {"skills/demo/SKILL.md": b"demo\n"}
        both = sorted(WRITTEN)
        cases = [
            # name, first install (files, contributions, forward), edited path, the forward change
            # (operation, files, contributions), the verb, the way out (None: backup path, else why moved out),
            # the paths named where the state file keeps no digests
            ("backup path, then an unrelated forward install", (WRITTEN, {}, False), "AGENTS.md",
             ("install", skill, {}), "remove", None, both),
            ("backup path, then a forward replace", (WRITTEN, {}, False), "prompts/review.md",
             ("replace", {**WRITTEN, "prompts/review.md": b"other\n"}, {}), "write over", None, ["prompts/review.md"]),
            ("backup path, then a forward remove", (WRITTEN, {}, False), "prompts/review.md",
             ("remove", None, {}), "remove", None, both),
            ("backup path, then a forward install that contributes", (WRITTEN, {}, False), "AGENTS.md",
             ("install", jsonc, contributed), "remove", CONTRIBUTES, both),
            ("forward install, then a forward remove", ({**WRITTEN, **jsonc}, contributed, True), "prompts/review.md",
             ("remove", None, {}), "remove", OFF_THE_BACKUP_PATH, both),
            # Written with no region, the instruction file would read as the
            # provider's whole, and a forward remove would take it whole.
            ("an instruction file with no region, then another forward", (WRITTEN, {}, True), "AGENTS.md",
             ("install", {**WRITTEN, "AGENTS.md": b"# other rules\n"}, {}), "write over", None, ["AGENTS.md"]),
        ]
        # The state as this build leaves it, as a build that kept the digests
        # inside the state file left it (which proves the same), and as one
        # that kept none of files.
        for number, (name, first, edited, change, verb, moved, unproven) in enumerate(cases):
            for older in (None, "inside", "none"):
                with self.subTest(name, state=older or "this build's"):
                    self.edited_then_changed(f"{number}-{older}", first, edited, change, verb, moved,
                                             unproven if older == "none" else None, older)

    def edited_then_changed(self, number, first, edited, change, verb, moved, unproven, older):
        """The first install, the user's edit of `edited`, then the forward
        change refused and its way out followed; `older`: the state as an
        earlier build left it, with its digests "inside" or "none" of files;
        where it keeps none, the `unproven` paths are named."""
        self.empty_target()
        self.assertIsNone(self.plan_and_apply("install", first[0], first[1], f"first-{number}", forward=first[2]))
        if older:
            as_an_earlier_build_left_it(self.target, KEPT_INSIDE[older])
        write(self.target, edited, read(self.target, edited) + b"- a rule of the user's\n")
        named = unproven or [edited]
        kept = {path: read(self.target, path) for path in named}
        before = self.target_files()
        operation, files, contributions = change
        refused = self.plan_and_apply(operation, files, contributions, f"forward-{number}")
        instead = moved_out_first(named, moved) if moved else backup_first(named, self.target)
        expected = {"state": "refused", "rejected": True, "reason": "stale", "detail": (
            unproven_refusal(unproven, verb, instead) if unproven else edited_refusal(edited, verb, instead))}
        self.assertEqual(refused, expected)
        self.assertEqual(self.target_files(), before)
        # A plan bound to the target as it now stands meets the same refusal
        # at the apply.
        bundle = () if files is None else contribution_bundle(self.tmp, files, contributions,
                                                              name=f"bound-{number}.zip")
        bound = forward_plan(self.target, operation, bundle or None, operation_id=f"bound-{number}")
        self.assert_forward_refused(bound, bundle, "stale", expected["detail"])
        self.assertEqual(self.target_files(), before)
        if moved:
            away = os.path.join(self.tmp, f"kept-{number}")
            for path in named:
                os.renames(os.path.join(self.target, path), os.path.join(away, path))
            self.assertIsNone(self.plan_and_apply(operation, files, contributions, f"again-{number}"))
            self.assertEqual({path: read(away, path) for path in named}, kept)
        else:
            self.assertIsNone(self.plan_and_apply(operation, files, contributions, f"backup-{number}", forward=False))
            result = run("restore", "--target", self.target)
            self.assertEqual((result.code, result.err), (0, ""))
            self.assertEqual({path: read(self.target, path) for path in named}, kept)

    def test_a_plan_made_before_the_user_edited(self):
        """A forward remove planned, then the user's own key changed in the
        host the provider contributed to: the plan's apply names the target,
        why the plan no longer fits it and what to do, changing nothing;
        planned again as named, the remove gives the edited bytes back."""
        user = b'{\n  "theme": "dark"\n}\n'
        write(self.target, "settings.json", user)
        self.assertIsNone(self.plan_and_apply("install", {"settings.json": b'{"model": {"name": "m"}}'},
                                              {"settings.json": ("json/1", "model", user)}, "install-1"))
        removal = self.planned("remove", "--recovery-mode", "forward", operation_id="remove-1")
        edited = read(self.target, "settings.json").replace(b'"dark"', b'"light"')
        write(self.tmp, "settings.json.new", edited)
        os.rename(os.path.join(self.tmp, "settings.json.new"), os.path.join(self.target, "settings.json"))
        before = self.target_files()
        self.assertEqual(self.apply(removal), {"state": "refused", "rejected": True, "reason": "stale", "detail": (
            "%s; %s no longer has the identity this plan was made against: the files this provider recorded writing "
            "there, or its record of them, changed since it was planned; no effect was made; plan the operation "
            "again against the target as it stands, and apply that plan" % (MISMATCH, self.target))})
        self.assertEqual(self.target_files(), before)
        self.assertIsNone(self.plan_and_apply("remove", None, {}, "remove-2"))
        self.assertEqual(read(self.target, "settings.json"), b'{\n  "theme": "light"\n}\n')

    def test_files_as_written_still_go(self):
        """A forward remove after the backup path wrote the files, none of
        them edited, removes them all, also where an older build's state file
        keeps no digests: the recorded target identity proves them."""
        for older in (None, "inside", "none"):
            with self.subTest(older=older):
                self.empty_target()
                self.assertIsNone(self.plan_and_apply("install", WRITTEN, {}, f"first-{older}", forward=False))
                if older:
                    as_an_earlier_build_left_it(self.target, KEPT_INSIDE[older])
                self.assertIsNone(self.plan_and_apply("remove", None, {}, f"remove-{older}"))
                for path in WRITTEN:
                    self.assertFalse(os.path.lexists(os.path.join(self.target, path)), path)


if __name__ == "__main__":
    unittest.main()
