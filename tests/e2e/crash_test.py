"""Install, remove and adopt killed at every sync point, and recovery killed
while it undoes each of them (see crash_support), and recovery killed while
it moves damaged and incomplete slots aside."""

import hashlib
import json
import os
import shutil
import tempfile
import unittest

import crash_support as c
from apply_support import CONTROL, write
from support import run

STAMP = "OLVENT-TOLO-SETUP.json"


def predecessor(w):
    # The stamp lies outside what the slot captures: recovery must move it
    # back from the control directory, or the target loses it.
    write(w.target, "AGENTS.md", "rules\n")
    write(w.target, STAMP, json.dumps({
        "schema_version": 1, "product_name": "olvent-tolo-setup", "build_version": "0.9.1",
        "setup_id": "baseline", "canonical_target": w.target,
        "managed_files": {"AGENTS.md": hashlib.sha256(b"rules\n").hexdigest()}}))
    w.run(*c.RECOVER, w.target)


class CrashTest(c.CrashTable):
    BASES = {**c.BASES, "predecessor": predecessor}
    CHANGES = [
        c.Change("install", "pristine", lambda w: c.protocol_change(w, "install", *c.bundle(w),
                                                                    apply_flags=c.bundle(w))),
        c.Change("remove", "installed", lambda w: c.protocol_change(w, "remove")),
        c.Change("adopt", "predecessor", lambda w: ["adopt", "--target", w.target],
                 succeeded=lambda out: "now owns" in out, clocked=True),
    ]

    def test_install(self):
        self.check("install")

    def test_remove(self):
        self.check("remove")

    def test_adopt(self):
        self.check("adopt")


class SetAsideKilledTest(unittest.TestCase):
    def test_recovery_killed_while_it_moves_slots_aside(self):
        # Two slots recovery must move aside, one incomplete and one whose
        # record does not parse; killed at each rename, then run again,
        # everything ends up aside and nothing is lost.
        reason = c.ptrace_refusal()
        if reason:
            self.skipTest(reason)
        root = os.path.realpath(tempfile.mkdtemp(prefix="tolo-crash-"))
        self.addCleanup(shutil.rmtree, root)
        target = os.path.join(root, "target")
        pool = os.path.join(target, CONTROL, "backups")
        image = os.path.join(root, "image")
        write(pool, "slot-000000000001/payload/AGENTS.md", "partial")
        write(pool, "slot-000000000002/payload/AGENTS.md", "kept")
        write(pool, "slot-000000000002/slot.json", "{")
        shutil.copytree(target, image, symlinks=True)
        points, complete = c.traced([*c.RECOVER, target])
        self.assertTrue(json.loads(complete.stdout)["recovered"])
        self.assertEqual([p[0] for p in points if p[0].startswith("rename")], ["renameat2", "renameat2"])
        for call, number, _ in points:
            with self.subTest(call=call, number=number):
                shutil.rmtree(target)
                shutil.copytree(image, target, symlinks=True)
                self.assertTrue(c.was_killed(c.killed_run([*c.RECOVER, target], call, number)))
                self.assertEqual(run(*c.RECOVER, target).code, 0)
                self.assertEqual(sorted(os.listdir(pool)), ["incomplete"])
                aside = os.path.join(pool, "incomplete")
                self.assertEqual(sorted(os.listdir(aside)), ["slot-000000000001-0", "slot-000000000002-0"])
                with open(os.path.join(aside, "slot-000000000002-0", "payload", "AGENTS.md")) as f:
                    self.assertEqual(f.read(), "kept")


if __name__ == "__main__":
    unittest.main()
