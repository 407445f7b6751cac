"""The user's own settings.json lent to the provider and handed back: every
user content against every bundle content through install then remove, and
through install, replace and remove; the same for the embedded setups through
install, select and remove. Wherever the provider only merged members into
the user's file, the user's bytes come back exactly; a file that was there
before the provider first wrote into it is never removed."""

import os
import re
import shutil

from apply_support import CONTROL, ApplyTest, make_bundle, read, write
from support import run

SETTINGS = "settings.json"
FIELDS = os.path.join(CONTROL, "written-fields.json")
KEPT = os.path.join(CONTROL, "written-fields-kept.json")

USERS = {
    "absent": None,
    "empty object": b"{}",
    "compact": b'{"defaultProjectTrust":"never","theme":"dark","fontSize":13.50}',
    "pretty": b'{\n  "model": "mine",\n  "name": "caf\\u00e9",\n  "list": [1, {"a": null}]\n}\n',
    "not an object": b'["mine"]',
}
BUNDLES = {
    "empty object": b"{}",
    "overwrites and adds": b'{"theme":"light","model":"m1","fontSize":12}',
    "pretty": b'{\n  "model": {"name": "m1"},\n  "editor": "vi"\n}\n',
    "not an object": b"[1]",
}
# What a replace declares after each of the above: one member kept, the rest new.
REPLACEMENT = b'{"model":"m2","tabSize":4}'
# What each embedded setup declares (baseline and minimal alike).
SETUP_SETTINGS = b'{"enableSkillCommands":true,"defaultProjectTrust":"always"}'


def is_object(content):
    return content is not None and content.lstrip().startswith(b"{")


class UserSettingsTest(ApplyTest):
    def setUp(self):
        super().setUp()
        self.step = 0

    def reset_target_to(self, user):
        shutil.rmtree(self.target)
        os.mkdir(self.target)
        if user is not None:
            write(self.target, SETTINGS, user)

    def change(self, operation, content=None, forward=False):
        """Plans and applies one change, with a bundle declaring settings.json
        as `content` when one is given, forward when asked; the apply must be
        verified."""
        self.step += 1
        bundle = []
        if content is not None:
            bundle = make_bundle(self.tmp, {SETTINGS: content}, name="bundle-%d.zip" % self.step)
        road = ["--recovery-mode", "forward"] if forward else []
        answer = self.plan(operation, *road, *bundle, operation_id="op-%d" % self.step)
        result = self.apply(answer, *bundle)
        self.assertEqual(result.get("state"), "verified", result)

    def settings(self):
        path = os.path.join(self.target, SETTINGS)
        return read(self.target, SETTINGS) if os.path.exists(path) else None

    def assert_handed_back(self, user, declared):
        """After the remove: the provider's records are empty, and the user's
        file is back byte for byte where every declared content was merged
        into it; a file the user had is there in any case, and one the user
        did not have is gone."""
        self.assertEqual(self.state()["written_paths"], [])
        self.assertFalse(os.path.exists(os.path.join(self.target, FIELDS)))
        self.assertFalse(os.path.exists(os.path.join(self.target, KEPT)))
        if user is None:
            self.assertIsNone(self.settings())
        elif is_object(user) and all(is_object(content) for content in declared):
            self.assertEqual(self.settings(), user)
        else:
            self.assertIsNotNone(self.settings())

    def installed(self, user, install):
        """The target holding `user`, after `install` ran: a copy of it to
        start each later change from."""
        self.reset_target_to(user)
        install()
        image = os.path.join(self.tmp, "installed")
        shutil.rmtree(image, ignore_errors=True)
        shutil.copytree(self.target, image, symlinks=True)
        return image

    def test_bundle_install_then_remove_and_install_replace_remove(self):
        for user_name, user in USERS.items():
            for bundle_name, content in BUNDLES.items():
                with self.subTest(user=user_name, bundle=bundle_name):
                    installed = self.installed(user, lambda: self.change("install", content))
                    if is_object(user) and content == b"{}":
                        self.assertEqual(self.settings(), user)  # nothing declared, nothing changed
                    self.change("remove")
                    self.assert_handed_back(user, [content])

                    self.reset_target(installed)
                    self.change("replace", REPLACEMENT)
                    self.change("remove")
                    self.assert_handed_back(user, [content, REPLACEMENT])

    def test_setup_install_then_remove_and_install_select_remove(self):
        def maintenance(*command):
            result = run(*command, "--target", self.target)
            self.assertEqual((result.code, result.err), (0, ""), command)

        for user_name, user in USERS.items():
            with self.subTest(user=user_name):
                installed = self.installed(user, lambda: maintenance("install", "baseline"))
                maintenance("remove")
                self.assert_handed_back(user, [SETUP_SETTINGS])

                self.reset_target(installed)
                maintenance("select", "minimal")
                maintenance("remove")
                self.assert_handed_back(user, [SETUP_SETTINGS])

    def test_the_users_mode_comes_back_with_the_file(self):
        """A user's settings.json whose mode is wider than the one declared
        (0664 against 0644) is written with the narrower one, and every remove
        gives the user's bytes back with the user's mode; a replace in between
        keeps the first mode to give back. One the declared mode does not
        narrow (0600) keeps its mode throughout."""
        def maintenance(*command):
            result = run(*command, "--target", self.target)
            self.assertEqual((result.code, result.err), (0, ""), command)

        user = b'{"theme":"dark"}'
        # Each install with the mode it leaves of the user's: a bundle
        # declares 0644, a catalog setup's write keeps the file's own.
        installs = {"a bundle": (lambda: self.change("install", b'{"model":"m1"}'), 0o644),
                    "a bundle replaced": (lambda: (self.change("install", b'{"model":"m1"}'),
                                                   self.change("replace", REPLACEMENT)), 0o644),
                    "a catalog setup": (lambda: maintenance("install", "baseline"), 0o7777)}
        removes = {"backup path": lambda: self.change("remove"),
                   "forward": lambda: self.change("remove", forward=True),
                   "maintenance": lambda: maintenance("remove")}
        for mode in (0o664, 0o600):
            for install_name, (install, declared) in installs.items():
                for remove_name, remove in removes.items():
                    with self.subTest(mode=oct(mode), install=install_name, remove=remove_name):
                        self.reset_target_to(user)
                        os.chmod(os.path.join(self.target, SETTINGS), mode)
                        install()
                        self.assertEqual(self.mode(), mode & declared)
                        remove()
                        self.assertEqual((self.settings(), self.mode()), (user, mode))

    def mode(self):
        return os.stat(os.path.join(self.target, SETTINGS)).st_mode & 0o7777

    def test_a_user_value_no_later_journal_could_hold_is_not_written_over(self):
        """The user's values the declared members write over are kept to be
        given back, and every later change journals them: an install that
        would keep more than a journal may hold is refused with the target as
        it was, and one just within that is removed again, the user's bytes
        back exactly."""
        journal_limit = 8 * 1024 * 1024
        declared = b'{"theme":"light"}'
        refusal = re.compile(
            r"the user's values the declared members write over, kept to be given back, would make the journal "
            r"of a later change hold (\d+) bytes, more than the 8388608 a journal may, so no later change could "
            r"take this one back; the change was undone from [0-9a-z-]+, and the target is as it was")
        for name, size in (("within", journal_limit - 4096), ("beyond", journal_limit)):
            with self.subTest(name):
                user = b'{"keep":1,"theme":"' + b"a" * size + b'"}'
                self.reset_target_to(user)
                if name == "within":
                    self.change("install", declared)
                    self.assertEqual(self.settings(), b'{"keep":1,"theme":"light"}')
                    self.change("remove")
                    self.assert_handed_back(user, [declared])
                    continue
                bundle = make_bundle(self.tmp, {SETTINGS: declared}, name="beyond.zip")
                result = self.apply(self.plan("install", *bundle), *bundle)
                self.assertEqual((result["state"], result["reason"]), ("refused", "stale"), result)
                held = refusal.fullmatch(result["detail"])
                self.assertIsNotNone(held, result["detail"])
                self.assertGreater(int(held.group(1)), size)
                self.assertEqual(self.settings(), user)
                self.assertEqual(sorted(os.listdir(self.target)), sorted([SETTINGS, CONTROL]))
                self.assertFalse(os.path.exists(os.path.join(self.target, FIELDS)))
                self.assertFalse(os.path.exists(os.path.join(self.target, KEPT)))


if __name__ == "__main__":
    import unittest

    unittest.main()
