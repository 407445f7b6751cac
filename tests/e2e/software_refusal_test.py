"""Software plans refused on prefixes changed by hand: every refusal leaves
no operation pending, whether it came before the run changed anything or
after (an installation it had begun is rolled back), so that once the
obstacle is gone the prefix accepts a new plan."""

import json
import os
import shutil
import unittest

from apply_support import snapshot, write
from software_support import STORE, SoftwareTest, store_rows
from support import run

INCONSISTENT = "software record, content or directory identity is inconsistent; recorded objects were preserved"
NO_RECEIPT = "software version has no installation receipt; reinstall its exact artifact to adopt unchanged legacy bytes"


def trees(prefix):
    """Everything under the prefix but its store."""
    return {path: value for path, value in snapshot(prefix).items() if not path.startswith(STORE)}


def appended(rel):
    """Appends a byte to a file of the prefix; gives what puts it back."""
    def arrange(prefix):
        path = os.path.join(prefix, rel)
        size = os.path.getsize(path)
        with open(path, "ab") as f:
            f.write(b"x")
        return lambda: os.truncate(path, size)
    return arrange


def added(rel, data=b"mine\n"):
    def arrange(prefix):
        write(prefix, rel, data)
        return lambda: os.unlink(os.path.join(prefix, rel))
    return arrange


def moved_aside(rel):
    def arrange(prefix):
        path = os.path.join(prefix, rel)
        os.rename(path, path + ".aside")
        return lambda: os.rename(path + ".aside", path)
    return arrange


def copied_tree(prefix):
    """The version tree replaced by a copy of itself: same bytes, another
    directory."""
    tree = os.path.join(prefix, "1.0.0")
    os.rename(tree, tree + ".aside")
    shutil.copytree(tree + ".aside", tree, symlinks=True)

    def restore():
        shutil.rmtree(tree)
        os.rename(tree + ".aside", tree)
    return restore


def retargeted_command(prefix):
    link = os.path.join(prefix, "bin", "tolo")
    target = os.readlink(link)
    os.unlink(link)
    os.symlink("/bin/true", link)

    def restore():
        os.unlink(link)
        os.symlink(target, link)
    return restore


def hand_made_tree(prefix):
    write(prefix, "1.2.0/tolo/tolo", b"hand made\n")
    return lambda: shutil.rmtree(os.path.join(prefix, "1.2.0"))


class HostilePrefixes(SoftwareTest):
    def test_no_refusal_leaves_the_prefix_pending(self):
        self.install("1.0.0")
        # (what is changed by hand, the plan applied on it, the refusal)
        cases = [
            ("the exposed program edited", appended("1.0.0/tolo/tolo"), "software_update", "1.2.0", INCONSISTENT),
            ("the exposed program edited", appended("1.0.0/tolo/tolo"), "software_install", "1.0.0", INCONSISTENT),
            ("a file added to the exposed tree", added("1.0.0/extra.txt"), "software_update", "1.0.0", INCONSISTENT),
            ("a file added to the exposed tree", added("1.0.0/extra.txt"), "software_remove", "1.0.0", INCONSISTENT),
            ("the exposed tree copied", copied_tree, "software_remove", "1.0.0", INCONSISTENT),
            ("the exposed tree gone", moved_aside("1.0.0"), "software_install", "1.0.0", INCONSISTENT),
            ("the version file edited", appended("bin/.tolo.version"), "software_update", "1.2.0", INCONSISTENT),
            ("the version file gone", moved_aside("bin/.tolo.version"), "software_install", "1.0.0", INCONSISTENT),
            ("the manifest edited", appended("bin/.tolo.manifest.json"), "software_remove", "1.0.0", INCONSISTENT),
            ("the command pointed elsewhere", retargeted_command, "software_install", "1.0.0", INCONSISTENT),
            # Refused only once the new tree was extracted beside it.
            ("a tree made by hand", hand_made_tree, "software_update", "1.2.0", INCONSISTENT),
            ("a tree made by hand", hand_made_tree, "software_remove", "1.2.0", NO_RECEIPT),
        ]
        for number, (label, arrange, operation, version, detail) in enumerate(cases, start=2):
            with self.subTest(f"{label}, then {operation} {version}"):
                put_back = arrange(self.prefix)
                answer = self.software_plan(operation, version, operation_id=f"op-{number}")
                artifacts = [] if operation == "software_remove" else None
                args = self.software_args(answer, version, name=f"op-{number}.json", artifacts=artifacts)
                before = trees(self.prefix)
                result = run(*args)
                self.assertEqual((result.code, result.err), (0, ""))
                self.assertEqual(json.loads(result.out), {"state": "refused", "rejected": True,
                                                          "reason": "recovery_required", "detail": detail})
                self.assertEqual(trees(self.prefix), before)
                self.assertEqual(store_rows(self.prefix, "SELECT id FROM operations WHERE active=1"), [])
                self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records WHERE kind!='receipt'"), [])
                put_back()
                # A new plan is admitted and runs: here the removal of a
                # version that is not installed, which changes nothing.
                probe = self.software_plan("software_remove", "1.2.0", operation_id=f"probe-{number}")
                accepted = run(*self.software_args(probe, "1.2.0", name=f"probe-{number}.json", artifacts=[]))
                self.assertEqual(json.loads(accepted.out)["removed"], False, accepted.out)
        self.install("1.2.0", "software_update", operation_id="op-last")
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])


if __name__ == "__main__":
    unittest.main()
