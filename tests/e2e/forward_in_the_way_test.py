"""What stands in a forward operation's way, named: a file the provider
edits or wrote that became a symbolic link (or sits beneath one) or gained
a second link, and a written-fields record that does not parse. The forward
plan and apply say which path it is and what moves it; doing just that, the
same plan finishes, and a forward remove then gives the user's bytes back
exactly."""

import json
import os
import unittest

from apply_support import CONTROL, EXPIRES, REGION, RELEASE, read, write
from forward_support import FORWARD_CHANGED, MISMATCH, ForwardTest, contribution_bundle
from support import run

SETTINGS = b'{\n  "theme": "dark"\n}\n'
AGENT = b'{\n  // mine\n  "editor": "vi",\n}\n'
FILES = {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "skills/a/SKILL.md": b"# a\n",
         "settings.json": b'{"model": {"name": "m"}}\n', "extensions/agent.jsonc": b'{"model": {"name": "m"}}\n'}
WHAT = {"link": "is a symbolic link, and this provider follows none in a target: move back to its place what it "
                "leads to, or move the link away if nothing stood there",
        "links": "has 2 links, and this provider changes a file only while it has one: remove its other links"}
AGAIN = {"plan": ", then run the same plan-operation again", "apply": ", then apply the same plan again"}


class EntryInTheWayTest(ForwardTest):
    def setUp(self):
        super().setUp()
        write(self.target, "notes.txt", "mine\n")
        write(self.target, "settings.json", SETTINGS)
        write(self.target, "extensions/agent.jsonc", AGENT)
        self.user = self.target_files()
        self.bundle = contribution_bundle(self.tmp, FILES, {"settings.json": ("json/1", "model", SETTINGS),
                                                            "extensions/agent.jsonc": ("json/1", "model", AGENT)})
        self.elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(self.elsewhere)

    def users_files(self):
        """What stands at the user's own files' paths, with modes and bytes."""
        now = self.target_files()
        return {path: now.get(path) for path in self.user}

    def put_in_the_way(self, kind, path):
        """A link in place of `path` (the entry moved out of the target) or
        a second link to it; gives what moves it back."""
        at = os.path.join(self.target, path)
        moved = os.path.join(self.elsewhere, path.replace("/", "_"))
        if kind == "link":
            os.rename(at, moved)
            os.symlink(moved, at)
            return lambda: (os.unlink(at), os.rename(moved, at))
        os.link(at, moved)
        return lambda: os.unlink(moved)

    def planned(self, operation, operation_id, *extra):
        return run("plan-operation", "--target", self.target, "--json", "--operation", operation,
                   "--provider-release-digest", RELEASE, "--operation-id", operation_id, "--expires-at", EXPIRES,
                   "--recovery-mode", "forward", *extra)

    def assert_refused(self, result, reason, detail):
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out),
                         {"state": "refused", "rejected": True, "reason": reason, "detail": detail})

    def install(self, operation_id):
        self.assertEqual(self.apply(self.plan("install", "--recovery-mode", "forward", *self.bundle,
                                              operation_id=operation_id), *self.bundle)["state"], "verified")

    def remove(self, operation_id):
        """Removes the install, giving the user's files back byte for byte."""
        remove = self.plan("remove", "--recovery-mode", "forward", operation_id=operation_id)
        self.assertEqual(self.apply(remove)["state"], "verified")
        self.assertEqual(self.users_files(), self.user)

    def test_a_host_of_the_users_in_the_way_of_an_install(self):
        for n, (path, kind) in enumerate([(p, k) for p in ("settings.json", "extensions/agent.jsonc")
                                          for k in ("link", "links")]):
            with self.subTest(path=path, kind=kind):
                install = self.plan("install", "--recovery-mode", "forward", *self.bundle, operation_id=f"op-{n}")
                move_back = self.put_in_the_way(kind, path)
                named = f"{FORWARD_CHANGED}; {self.target}/{path} {WHAT[kind]}"
                self.assert_refused(self.planned("install", f"op-plan-{n}", *self.bundle), "recovery_required",
                                    named + AGAIN["plan"])
                self.assert_refused(run(*self.apply_args(install, *self.bundle)), "recovery_required",
                                    named + AGAIN["apply"])
                move_back()
                self.assertEqual(self.users_files(), self.user)
                self.assertEqual(self.apply(install, *self.bundle)["state"], "verified")
                self.assertEqual(read(self.target, "notes.txt"), b"mine\n")
                self.remove(f"op-remove-{n}")

    def test_what_the_install_wrote_in_the_way_of_a_remove(self):
        # A link where a recorded file stood changes the target the plan was
        # made for (stale); a second link does not, and stops the change.
        rows = [(p, k) for p in ("settings.json", "extensions/agent.jsonc", "AGENTS.md", "skills/a/SKILL.md")
                for k in ("link", "links")] + [("skills", "link")]
        for n, (path, kind) in enumerate(rows):
            with self.subTest(path=path, kind=kind):
                self.install(f"op-{n}")
                remove = self.plan("remove", "--recovery-mode", "forward", operation_id=f"op-remove-{n}")
                installed = self.target_files()
                move_back = self.put_in_the_way(kind, path)
                what = f"; {self.target}/{path} {WHAT[kind]}"
                self.assert_refused(self.planned("remove", f"op-plan-{n}"), "recovery_required",
                                    FORWARD_CHANGED + what + AGAIN["plan"])
                stale = kind == "link" and path != "skills"
                self.assert_refused(run(*self.apply_args(remove)), "stale" if stale else "recovery_required",
                                    (MISMATCH if stale else FORWARD_CHANGED) + what + AGAIN["apply"])
                move_back()
                self.assertEqual(self.target_files(), installed)
                self.assertEqual(self.apply(remove)["state"], "verified")
                self.assertEqual(self.users_files(), self.user)

    def test_a_written_fields_record_that_does_not_parse(self):
        self.install("op-1")
        remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-remove")
        record = os.path.join(self.target, CONTROL, "written-fields.json")
        for damage, why in ((b"garbage", "does not parse as the written-fields record"), (b"", "is empty")):
            with self.subTest(why):
                with open(record, "rb") as f:
                    sound = f.read()
                with open(record, "wb") as f:
                    f.write(damage)
                detail = (f"{MISMATCH}; {record} {why}; recover-operation --target {self.target} --json moves it "
                          "aside, and its answer says what follows")
                self.assert_refused(self.planned("remove", "op-plan"), "stale", detail)
                self.assert_refused(run(*self.apply_args(remove)), "stale", detail)
                # The way named: recovery moves the record aside, whole.
                recovered = self.recover()
                self.assertTrue(recovered["recovered"], recovered)
                [moved] = recovered["unreadable_records"]
                self.assertEqual(moved["path"], record)
                with open(moved["moved_to"], "rb") as f:
                    self.assertEqual(f.read(), damage)
                self.assertTrue(recovered["detail"].startswith("the damaged written-fields record was moved aside"))
                os.unlink(moved["moved_to"])
                with open(record, "wb") as f:
                    f.write(sound)


if __name__ == "__main__":
    unittest.main()
