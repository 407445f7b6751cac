"""A forward install whose contribution makes its host file where none
stood, then a forward remove: the host goes again when it holds nothing of
the user's, and stays with only the provider's keys taken out when the user
added to it. Either way the target's files are what they were before the
install, the user's addition aside, byte for byte."""

import hashlib
import json
import os

from apply_support import STATE_FILE, make_bundle, read, write
from forward_support import ForwardTest, compact, contribution_bundle
from support import run

# Each host: its path, parser, owned key and the declared document; what the
# user adds to the installed file; the file once a remove takes the key out
# of it with that addition; and what taking the key out leaves of the file
# as installed.
HOSTS = {
    "JSONC host": ("extensions/agent.jsonc", "json/1", "model", b'{"model": {"name": "m"}}\n',
                   lambda made: made.replace(b"{", b'{\n  // mine\n  "theme": "dark",', 1),
                   b'{\n  // mine\n  "theme": "dark"}', b"{}"),
    "TOML host": ("themes/editor.toml", "toml/1", "agent", b'[agent]\nname = "a"\n',
                  lambda made: b'# mine\nfont = "mono"\n\n' + made, b'# mine\nfont = "mono"\n', b""),
    "JSON settings": ("settings.json", "json/1", "model", b'{"model": {"name": "m"}}\n',
                      lambda made: made.replace(b"{", b'{\n  "theme": "dark",', 1), b'{\n  "theme": "dark"}',
                      b"{}"),
}


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


class CreatedHostTest(ForwardTest):
    def fresh_target(self):
        """A target of its own for each case (its own forward store and
        state) holding a file of the user's. The hosts' directories stand
        already: a forward remove leaves the directories a change made,
        whole files' and hosts' alike."""
        self.target = os.path.join(self.tmp, "target-%d" % len(os.listdir(self.tmp)))
        os.mkdir(self.target)
        write(self.target, "notes.txt", "mine\n")
        for directory in ("extensions", "themes"):
            os.mkdir(os.path.join(self.target, directory))
        return self.files()

    def install(self, name):
        path, parser, key, document, *_ = HOSTS[name]
        bundle = contribution_bundle(self.tmp, {path: document}, {path: (parser, key, None)},
                                     name=name.replace(" ", "-") + ".zip")
        self.applied(self.planned("install", "--recovery-mode", "forward", *bundle, operation_id="op-1"), *bundle)
        self.assertTrue(os.path.isfile(os.path.join(self.target, path)))

    def remove(self):
        planned = self.planned("remove", "--recovery-mode", "forward", operation_id="op-2")
        self.applied(planned)
        return planned["effects"]

    def files(self):
        """The target's files but the provider state, which names the remove."""
        files = self.target_files()
        files.pop(STATE_FILE, None)
        return files

    def assert_withdrawn(self):
        """What a remove leaves besides the target's files: an empty ledger,
        a state naming no written path, and status saying so."""
        self.assertEqual(read(self.target, self.control("written-fields.json")), b"{}")
        self.assertEqual(self.state()["written_paths"], [])
        status = json.loads(run("status", "--target", self.target, "--json").out)
        self.assertEqual((status["state"], status["drift_state"], status["configuration_ownership"]),
                         ("managed", "clean", []))

    def test_a_remove_takes_back_a_host_the_install_made(self):
        for name, (path, parser, key, document, edit, edited_left, left) in HOSTS.items():
            for edited in (False, True):
                with self.subTest(name, edited=edited):
                    before = self.fresh_target()
                    self.install(name)
                    # The completed install names the host it made, with
                    # what taking its key out leaves of it.
                    [row] = self.operations()
                    kept = json.loads(row[3])
                    self.assertEqual((kept["written_fields"], kept["created_hosts"]),
                                     ({path: [key]}, {path: digest(left)}))
                    if edited:
                        write(self.target, path, edit(read(self.target, path)))
                    mode = os.stat(os.path.join(self.target, path)).st_mode & 0o777
                    effects = self.remove()
                    verb = ("withdraw owned content and retain the remaining bytes at {}" if edited
                            else "remove the recorded file {}")
                    self.assertEqual(effects[1:], [verb.format(path)])
                    if edited:
                        before[path] = ("file", mode, edited_left)
                    self.assertEqual(self.files(), before)
                    self.assert_withdrawn()

    def test_a_replace_between_carries_the_made_host_on(self):
        """A forward replace finds the host the install made already there;
        its row still names it as made, so the remove after it takes the
        host away when it holds nothing of the user's, whether the user
        added to it before the replace or after, and keeps the user's bytes
        otherwise."""
        for name, (path, parser, key, document, edit, edited_left, left) in HOSTS.items():
            for edited in (None, "before the replace", "after the replace"):
                with self.subTest(name, edited=edited):
                    before = self.fresh_target()
                    self.install(name)
                    if edited == "before the replace":
                        write(self.target, path, edit(read(self.target, path)))
                    # The replace gives the key another value.
                    changed = document.replace(b'"m"', b'"n"').replace(b'"a"', b'"b"')
                    host = read(self.target, path)
                    bundle = contribution_bundle(self.tmp, {path: changed}, {path: (parser, key, host)},
                                                 name=name.replace(" ", "-") + "-replace.zip")
                    self.applied(self.planned("replace", "--recovery-mode", "forward", *bundle,
                                              operation_id="op-2"), *bundle)
                    self.assertNotEqual(read(self.target, path), host)
                    replaced = [row for row in self.operations() if row[0] == "op-2"]
                    self.assertEqual(json.loads(replaced[0][3])["created_hosts"], {path: digest(left)})
                    if edited == "after the replace":
                        write(self.target, path, edit(read(self.target, path)))
                    mode = os.stat(os.path.join(self.target, path)).st_mode & 0o777
                    self.applied(self.planned("remove", "--recovery-mode", "forward", operation_id="op-3"))
                    if edited:
                        before[path] = ("file", mode, edited_left)
                    self.assertEqual(self.files(), before)
                    self.assert_withdrawn()

    def test_a_store_that_names_no_made_host_keeps_it_as_before(self):
        """A row completed by a build that kept the ledger alone: the remove
        takes the key out and keeps the file, as it always did."""
        for name, (path, parser, key, document, edit, edited_left, left) in HOSTS.items():
            with self.subTest(name):
                before = self.fresh_target()
                self.install(name)
                self.store_exec("UPDATE operations SET context=CAST('%s' AS BLOB) WHERE id='op-1'"
                                % compact({"written_fields": {path: [key]}}))
                mode = os.stat(os.path.join(self.target, path)).st_mode & 0o777
                self.assertEqual(self.remove()[1:],
                                 ["withdraw owned content and retain the remaining bytes at " + path])
                before[path] = ("file", mode, left)
                self.assertEqual(self.files(), before)
                self.assert_withdrawn()

    def test_the_backup_path_remove_does_the_same_with_settings(self):
        """settings.json, the one host the backup path can take keys out of,
        made by a forward install: its remove takes the file away when it
        holds nothing else, and keeps the user's member otherwise."""
        path, _, _, _, edit, edited_left, _ = HOSTS["JSON settings"]
        for edited in (False, True):
            with self.subTest(edited=edited):
                before = self.fresh_target()
                self.install("JSON settings")
                if edited:
                    write(self.target, path, edit(read(self.target, path)))
                    before[path] = ("file", os.stat(os.path.join(self.target, path)).st_mode & 0o777, edited_left)
                self.applied(self.planned("remove", operation_id="op-2"))
                self.assertEqual(self.files(), before)

    def test_settings_the_backup_path_wrote_go_back_the_same_through_every_remove(self):
        """settings.json written on the backup path, by a bundle or a catalog
        install, over the user's private file or where none stood: each
        remove gives the user's file back, bytes and mode, or takes away the
        one the provider made."""
        users = b'{\n  "theme": "dark"\n}\n'
        bundle = make_bundle(self.tmp, {"settings.json": b'{"model": "m"}\n'}, name="settings.zip")
        installs = {"bundle": lambda: self.applied(self.planned("install", *bundle, operation_id="op-1"), *bundle),
                    "catalog": lambda: self.assertEqual(run("install", "baseline", "--target", self.target).err, "")}
        removes = {"forward": lambda: self.applied(self.planned("remove", "--recovery-mode", "forward",
                                                                operation_id="op-2")),
                   "backup path": lambda: self.applied(self.planned("remove", operation_id="op-2")),
                   "maintenance": lambda: self.assertEqual(run("remove", "--target", self.target).code, 0)}
        for install, do_install in installs.items():
            for remove, do_remove in removes.items():
                for mine in (None, 0o600):
                    with self.subTest(install=install, remove=remove, mine=mine):
                        self.fresh_target()
                        if mine:
                            write(self.target, "settings.json", users, mode=mine)
                        before = self.files()
                        do_install()
                        self.assertNotEqual(read(self.target, "settings.json"), users)
                        if mine:
                            self.assertEqual(os.stat(os.path.join(self.target, "settings.json")).st_mode & 0o777,
                                             mine)
                        do_remove()
                        self.assertEqual(self.files(), before)


if __name__ == "__main__":
    import unittest

    unittest.main()
