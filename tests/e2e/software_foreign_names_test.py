"""Something of the user's standing at one of the program's own names in a
prefix: at the control directory's name, where a repair sets aside what it
finds in its way, or at a member of the bin exposure in a form the program
never writes there (a link at the version file or the manifest, a directory
at the command). Install, update and remove move such a member aside as it
is, never following or reading it; what cannot be moved aside is refused
before any effect, with the path and the way out, and that way out then
works. Files outside the prefix are never touched."""

import json
import os
import shutil
import stat
import unittest

from apply_support import snapshot
from software_crash_support import SoftwareCrashTest
from software_support import CONTROL, COMMAND, DAMAGES, STORE, SoftwareTest, set_aside_view, store_rows
from support import run

INCONSISTENT = "software record, content or directory identity is inconsistent; recorded objects were preserved"


def view(root):
    """What stands at `root` and below it, links not followed, in the form
    of software_support's views: {path: (kind, mode, bytes)}, a link's bytes
    being its target text, paths relative to `root`'s parent."""
    found = {}

    def walk(path, rel):
        st = os.lstat(path)
        mode = stat.S_IMODE(st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            found[rel] = ("link", mode, os.readlink(path).encode())
        elif stat.S_ISDIR(st.st_mode):
            found[rel] = ("directory", mode, b"")
            for name in sorted(os.listdir(path)):
                walk(os.path.join(path, name), f"{rel}/{name}")
        else:
            with open(path, "rb") as f:
                found[rel] = ("file", mode, f.read())

    walk(root, os.path.basename(root))
    return found


def trees(prefix):
    """Everything under the prefix but its store."""
    return {path: value for path, value in snapshot(prefix).items() if not path.startswith(STORE)}


class UsersThings:
    """The user's own directory outside the prefix, which links lead to, and
    the foreign members made at bin's names."""

    def make_outside(self):
        self.outside = os.path.join(self.tmp, "outside")
        if not os.path.isdir(self.outside):
            os.makedirs(self.outside)
            with open(os.path.join(self.outside, "notes.txt"), "wb") as f:
                f.write(b"the user's own notes\n")
        self.outside_before = view(self.outside)

    def member_link(self, name):
        def arrange():
            path = os.path.join(self.prefix, "bin", name)
            os.unlink(path)
            os.symlink(os.path.join(self.outside, "notes.txt"), path)
        return arrange

    def member_directory(self, name):
        def arrange():
            path = os.path.join(self.prefix, "bin", name)
            os.unlink(path)
            os.makedirs(os.path.join(path, "private"))
            with open(os.path.join(path, "notes.txt"), "wb") as f:
                f.write(b"mine\n")
            with open(os.path.join(path, "private", "key"), "wb") as f:
                f.write(b"secret\n")
            os.chmod(os.path.join(path, "notes.txt"), 0o640)
            os.chmod(os.path.join(path, "private", "key"), 0o600)
            os.chmod(os.path.join(path, "private"), 0o700)
            os.chmod(path, 0o750)
        return arrange

    def assert_set_aside(self, result, users):
        """The answer names the one set-aside directory, which holds exactly
        the user's things, as they were; nothing outside changed."""
        set_aside_view(self.prefix, result)
        name = os.path.basename(result["set_aside"])
        found = {p[len(name) + 1:]: v for p, v in view(result["set_aside"]).items() if p != name}
        self.assertEqual(found, users)
        self.assertEqual(view(self.outside), self.outside_before)

    def assert_removed(self):
        self.assertEqual(sorted(os.listdir(self.prefix)), sorted([STORE, "bin", CONTROL]))
        self.assertEqual(os.listdir(os.path.join(self.prefix, "bin")), [])
        self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records"), [])
        self.assertEqual(json.loads(self.launch_output().out)["detail"],
                         f"tolo is not installed under {self.prefix}: No such file or directory; "
                         "run software_install first")


class ForeignNames(UsersThings, SoftwareTest):
    def setUp(self):
        super().setUp()
        self.make_outside()

    def fresh(self, *versions):
        """A new prefix with `versions` installed in order, the last exposed."""
        shutil.rmtree(self.prefix, ignore_errors=True)
        for version in versions:
            self.install(version, operation_id=f"install-{version}")

    def apply(self, operation, version, label):
        """Plans and applies `operation`; gives its arguments and answer."""
        answer = self.software_plan(operation, version, operation_id=label)
        artifacts = [] if operation == "software_remove" else None
        args = self.software_args(answer, version, name=f"{label}.json", artifacts=artifacts)
        result = run(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        return answer, args, json.loads(result.out)

    def expected(self, answer, operation, version):
        if operation == "software_remove":
            return {"state": "verified", "recovered": [], "operation": operation, "command": COMMAND,
                    "version": version, "removed": True, "plan_digest": answer["plan_digest"]}
        return self.expected_answer(answer, operation, version)

    # Something at the control directory's name: refused before admission.

    def control_file(self):
        with open(os.path.join(self.prefix, CONTROL), "wb") as f:
            f.write(b"the user's file\n")
        return "a file"

    def control_link(self):
        os.symlink(self.outside, os.path.join(self.prefix, CONTROL))
        return "a symbolic link"

    def test_something_at_the_control_path_is_refused_before_any_effect(self):
        for number, (label, arrange) in enumerate((("a file", self.control_file), ("a link", self.control_link))):
            for operation in ("software_install", "software_remove"):
                with self.subTest(f"{label} at the control path, {operation}"):
                    # A repair would set the edited tree aside: launch names it.
                    self.fresh("1.0.0")
                    users = DAMAGES["the executable edited"](self.prefix, "1.0.0")
                    self.assertTrue(json.loads(self.launch_output().out)["detail"].endswith(
                        "Nothing has been started. plan-operation --target {} --prefix {} --json --operation "
                        "software_install --software-version 1.0.0 (with the caller's --provider-release-digest, "
                        "--operation-id and --expires-at), then apply-operation with that plan and the archive it "
                        "names, installs 1.0.0 again and exposes it, setting aside what it finds changed."
                        .format(self.target, self.prefix)))
                    kind = arrange()
                    before = trees(self.prefix)
                    answer, args, result = self.apply(operation, "1.0.0", f"op-{number}-{operation}")
                    self.assertEqual(result, {
                        "state": "refused", "rejected": True, "reason": "recovery_required",
                        "detail": f"{INCONSISTENT}; {self.prefix}/{CONTROL} is {kind}, not the directory in which "
                                  "this provider keeps what it sets aside; nothing is pending: move it out of the "
                                  "prefix, then apply the same plan again"})
                    self.assertEqual(trees(self.prefix), before)
                    self.assertEqual(store_rows(self.prefix, "SELECT id FROM operations WHERE active=1"), [])
                    self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records WHERE kind!='receipt'"), [])
                    self.assertEqual(view(self.outside), self.outside_before)

                    # The way out: moved out of the prefix, the same plan finishes.
                    moved = os.path.join(self.tmp, f"moved-{number}-{operation}")
                    os.rename(os.path.join(self.prefix, CONTROL), moved)
                    kept = view(moved)
                    again = run(*args)
                    self.assertEqual((again.code, again.err), (0, ""))
                    result = json.loads(again.out)
                    self.assertEqual(result, dict(self.expected(answer, operation, "1.0.0"),
                                                  set_aside=result.get("set_aside")))
                    self.assertEqual(set_aside_view(self.prefix, result), users)
                    self.assertEqual(view(moved), kept)
                    self.assertEqual(view(self.outside), self.outside_before)
                    if operation == "software_install":
                        self.assert_exposes("1.0.0", ["1.0.0"], [CONTROL])
                    else:
                        self.assert_removed()

    # A member of bin in a form the program never writes there: set aside.

    def member_rows(self):
        """(label, the bin member changed, how)."""
        return [
            ("a link at the manifest", ".tolo.manifest.json", self.member_link(".tolo.manifest.json")),
            ("a link at the version file", ".tolo.version", self.member_link(".tolo.version")),
            ("a directory at the command", COMMAND, self.member_directory(COMMAND)),
            ("a directory at the version file", ".tolo.version", self.member_directory(".tolo.version")),
        ]

    def arrange_member(self, name, arrange):
        """Changes the member; gives it as a set-aside directory holds it."""
        arrange()
        return {"bin": ("directory", 0o700, b""),
                **{"bin/" + p: v for p, v in view(os.path.join(self.prefix, "bin", name)).items()}}

    def test_a_member_of_a_foreign_form_is_set_aside(self):
        # (operation, version, the versions installed before, installed after)
        runs = [("software_install", "1.0.0", ["1.0.0"], ["1.0.0"]),
                ("software_update", "1.2.0", ["1.0.0"], ["1.0.0", "1.2.0"]),
                ("software_remove", "1.0.0", ["1.0.0"], [])]
        for number, (label, name, arrange) in enumerate(self.member_rows()):
            for operation, version, before, after in runs:
                with self.subTest(f"{label}, {operation} {version}"):
                    self.fresh(*before)
                    users = self.arrange_member(name, arrange)
                    answer, _, result = self.apply(operation, version, f"op-{number}-{operation}")
                    self.assertEqual(result, dict(self.expected(answer, operation, version),
                                                  set_aside=result.get("set_aside")))
                    self.assert_set_aside(result, users)
                    if after:
                        self.assert_exposes(version, after, [CONTROL])
                    else:
                        self.assert_removed()

    def test_rollback_names_the_member_and_the_install_that_sets_it_aside(self):
        for number, (label, name, arrange) in enumerate(self.member_rows()):
            with self.subTest(label):
                self.fresh("1.0.0", "1.2.0")
                users = self.arrange_member(name, arrange)
                before = trees(self.prefix)
                refused = run("rollback", "--prefix", self.prefix, "--to", "1.0.0")
                kind = "a directory" if users[f"bin/{name}"][0] == "directory" else "a symbolic link"
                self.assertEqual((refused.code, refused.out, refused.err), (
                    1, "", f"tolo-setup-system: recovery_required: {INCONSISTENT}; {self.prefix}/bin/{name} is "
                           f"{kind} this provider did not make, and rollback moves nothing aside: software_install "
                           "of 1.0.0 sets it aside and exposes 1.0.0\n"))
                self.assertEqual(trees(self.prefix), before)
                # The way out it names.
                answer, _, result = self.apply("software_install", "1.0.0", f"op-{number}")
                self.assertEqual(result, dict(self.expected_answer(answer, "software_install", "1.0.0"),
                                              set_aside=result.get("set_aside")))
                self.assert_set_aside(result, users)
                self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"], [CONTROL])


class ForeignMembersKilled(UsersThings, SoftwareCrashTest):
    """The repair of an exposure holding two foreign members (a directory at
    the command, a link at the manifest) killed at every fsync and rename:
    at every moment each stands whole, once, in its place or set aside, and
    the same apply again finishes."""

    def start(self, operation):
        self.start_installed()
        self.make_outside()
        self.member_directory(COMMAND)()
        self.member_link(".tolo.manifest.json")()
        self.foreign = {name: view(os.path.join(self.prefix, "bin", name)) for name in (COMMAND, ".tolo.manifest.json")}
        return self.repair_args(operation)

    def assert_whole_moment(self):
        set_aside = os.path.join(self.prefix, CONTROL, "set-aside")
        for name, whole in self.foreign.items():
            # Once it is set aside, the switch may put its own member in its place.
            in_place = os.path.join(self.prefix, "bin", name)
            moved = [os.path.join(set_aside, d, "bin", name) for d in os.listdir(set_aside)] \
                if os.path.isdir(set_aside) else []
            moved = [view(p) for p in moved if os.path.lexists(p)]
            if not moved:
                moved = [view(in_place)]
            self.assertEqual(moved, [whole], name)
        self.assertEqual(view(self.outside), self.outside_before)

    def finished(self, operation, out, answer):
        result = json.loads(out)
        self.assertEqual(result, dict(answer, set_aside=result.get("set_aside")))
        users = {"bin": ("directory", 0o700, b"")}
        for whole in self.foreign.values():
            users.update({"bin/" + p: v for p, v in whole.items()})
        self.assert_set_aside(result, users)
        if operation == "software_install":
            self.assert_exposes("1.0.0", ["1.0.0"], [CONTROL])
        else:
            self.assert_removed()

    def loop(self, operation):
        for call in ("fsync", "renameat", "renameat2"):
            with self.subTest(call):
                self.kill_every(call, lambda w: w.start(operation), None, None,
                                lambda w, out, answer: w.finished(operation, out, answer))

    def test_install(self):
        self.loop("software_install")

    def test_remove(self):
        self.loop("software_remove")


if __name__ == "__main__":
    unittest.main()
