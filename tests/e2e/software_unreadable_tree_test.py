"""Something in a version tree that the prefix's walk cannot read: a FIFO, a
socket (never opened, since opening a FIFO blocks), or a file its owner
cannot read (made by root, as running the agent as root leaves one). Every
plan and apply on the prefix is refused naming that path, why, and what the
owner can do; once it is moved out of the prefix, the same plan goes
through. The program runs as the prefix's unprivileged owner, as
software_refused_write_test does."""

import json
import os
import shutil
import socket
import unittest

import software_refused_write_test as refused
from apply_support import EXPIRES, RELEASE
from software_support import SoftwareTest, archive

LIMITS = "software prefix is changing, inaccessible or exceeds its observation limits"
NOT_WALKED = "not a directory, regular file or symbolic link; move it out of the prefix"


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


def make_unreadable(path):
    with open(path, "wb") as f:
        f.write(b"written by root\n")
    os.chmod(path, 0)


class UnreadableTree(SoftwareTest):
    # Run as the prefix's owner the way the refused-write tests run it.
    run_program = refused.RefusedWrites.run_program
    become_unprivileged_owner = refused.RefusedWrites.become_unprivileged_owner

    def setUp(self):
        super().setUp()
        self.as_owner = []

    def owner_answer(self, *args):
        result = self.run_program(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        return json.loads(result.out)

    def test_what_the_walk_cannot_read_is_named_and_once_moved_the_plan_goes_through(self):
        # (what stands in the tree, how it is made, why the walk stops there)
        cases = [
            ("a FIFO", make_fifo, f"a FIFO, {NOT_WALKED}"),
            ("a socket", make_socket, f"a socket, {NOT_WALKED}"),
            ("a file its owner cannot read", make_unreadable,
             "Permission denied; make it readable or move it out of the prefix"),
        ]
        artifact = os.path.join(self.tmp, "tolo-1.2.0.tar.gz")
        shutil.copy(archive("1.2.0"), artifact)
        os.chmod(artifact, 0o644)
        for number, (label, make, cause) in enumerate(cases):
            with self.subTest(label):
                self.prefix = os.path.join(self.tmp, f"prefix-{number}")
                self.install("1.0.0", operation_id=f"install-{number}")
                update = self.software_plan("software_update", "1.2.0", operation_id=f"update-{number}")
                args = self.software_args(update, "1.2.0", name=f"update-{number}.json", artifacts=[artifact])
                self.become_unprivileged_owner()
                # Made by root, inside the tree of the version exposed.
                in_the_way = os.path.join(self.prefix, "1.0.0", "tolo", "in-the-way")
                make(in_the_way)

                refusal = {"state": "refused", "rejected": True, "reason": "provider_unavailable",
                           "detail": f"{LIMITS}; {in_the_way}: {cause}"}
                self.assertEqual(self.owner_answer(
                    "plan-operation", "--target", self.target, "--json", "--operation", "software_remove",
                    "--provider-release-digest", RELEASE, "--operation-id", f"remove-{number}",
                    "--expires-at", EXPIRES, "--prefix", self.prefix, "--software-version", "1.0.0"),
                    refusal)
                self.assertEqual(self.owner_answer(*args), refusal)

                os.rename(in_the_way, os.path.join(self.tmp, f"moved-{number}"))
                self.assertEqual(self.owner_answer(*args), self.expected_answer(update, "software_update", "1.2.0"))
                self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])


if __name__ == "__main__":
    unittest.main()
