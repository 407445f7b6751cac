"""hold and release on the maintenance surface, compared byte for byte."""

import os
import shutil

from maintenance_reports_test import PROGRAM, slot_path, write_slot
from support import CommandTest


class HoldReleaseTest(CommandTest):
    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "target")
        os.makedirs(self.target)

    def marker(self, ref):
        with open(os.path.join(slot_path(self.target, ref), "HELD"), encoding="utf-8") as f:
            return f.read()

    def test_hold_then_release(self):
        write_slot(self.target, "slot-000000000001")
        release_hint = f"  release it with:  release --backup slot-000000000001 --target {self.target}\n"
        self.assertEqual(self.ok("hold", "--backup", "slot-000000000001", "--reason", "release train",
                                 "--target", self.target),
                         "slot-000000000001 is held (release train). Retention will not reclaim it until it is "
                         "released.\n" + release_hint)
        self.assertEqual(self.marker("slot-000000000001"), "release train")
        # A second hold keeps and shows the first reason.
        self.assertEqual(self.ok("hold", "--backup", "slot-000000000001", "--reason", "other", "--target", self.target),
                         "slot-000000000001 was already held (release train).\n" + release_hint)
        self.assertEqual(self.marker("slot-000000000001"), "release train")

        self.assertEqual(self.ok("release", "--backup", "slot-000000000001", "--target", self.target),
                         "slot-000000000001 is released and will be reclaimed like any other slot.\n")
        self.assertEqual(self.ok("release", "--backup", "slot-000000000001", "--target", self.target),
                         "slot-000000000001 was not held; nothing to release.\n")

        self.assertEqual(self.ok("hold", "--backup", "slot-000000000001", "--target", self.target),
                         "slot-000000000001 is held (no reason recorded). Retention will not reclaim it until it is "
                         "released.\n" + release_hint)
        self.assertEqual(self.marker("slot-000000000001"), "no reason recorded")

    def test_hold_reports_the_canonical_target(self):
        write_slot(self.target, "slot-000000000001")
        os.makedirs(os.path.join(self.tmp, "a"))
        typed = os.path.join(self.tmp, "a", "..", "target")
        out = self.ok("hold", "--backup", "slot-000000000001", "--target", typed)
        self.assertEqual(out.splitlines()[1],
                         f"  release it with:  release --backup slot-000000000001 --target {self.target}")

    def test_refusal_texts(self):
        """What hold, release and restore refuse as they read the backup pool:
        the exact line each prints, and nothing written."""
        empty = self.target
        pool = os.path.join(self.tmp, "pool")
        write_slot(pool, "slot-000000000001")
        write_slot(pool, "slot-000000000002")
        write_slot(pool, "slot-000000000003", complete=False)
        complete = os.path.join(self.tmp, "complete")
        write_slot(complete, "slot-000000000001")
        damaged = os.path.join(self.tmp, "damaged")
        write_slot(damaged, "slot-000000000001")
        write_slot(damaged, "slot-000000000002", complete=False)
        record = os.path.join(slot_path(damaged, "slot-000000000002"), "slot.json")
        with open(record, "w") as f:
            f.write("{")
        cases = [  # target, arguments, reason, message
            (empty, ["hold"], "provider_unavailable", "hold requires --backup <ref>, and this target has no backups"),
            (empty, ["release"], "provider_unavailable",
             "release requires --backup <ref>, and this target has no backups"),
            (pool, ["hold"], "provider_unavailable",
             "hold requires --backup <ref>; this target holds slot-000000000002, slot-000000000001"),
            (pool, ["release", "--backup", "slot-1"], "provider_unavailable",
             'slot-1 is not a backup reference: integrity_mismatch: "slot-1" is not a backup reference'),
            (complete, ["restore", "--backup", "slot-1"], "digest_mismatch", '"slot-1" is not a backup reference'),
            (complete, ["restore", "--backup", "slot-000000000003"], "provider_unavailable",
             "slot-000000000003 is not a completed backup of this target"),
            (damaged, ["hold", "--backup", "slot-000000000001"], "provider_unavailable",
             f"{record} does not parse as a backup record; run recover-operation to move the slot aside"),
            # A restore is a change: the pool is refused before the slot is
            # looked for, as plan-operation refuses it.
            (pool, ["restore", "--backup", "slot-000000000003"], "recovery_required",
             f"backup slot {slot_path(pool, 'slot-000000000003')} is incomplete; run recovery before planning"),
            (damaged, ["restore", "--backup", "slot-000000000001"], "provider_unavailable",
             f"{record} does not parse as a backup record; run recover-operation to move the slot aside"),
        ]
        for target, arguments, reason, message in cases:
            with self.subTest(arguments=arguments, target=target):
                self.assertEqual(self.refused(*arguments, "--target", target),
                                 f"{PROGRAM}: {reason}: {message}\n")
        self.assertFalse(os.path.exists(os.path.join(empty, ".tolo-setup-system")))
        for base, dirs, files in os.walk(self.tmp):
            self.assertNotIn("HELD", files)

    def test_slots_that_are_not_completed(self):
        write_slot(self.target, "slot-000000000003", complete=False)
        for ref in ("slot-000000000003", "slot-000000000009"):
            self.assertEqual(self.refused("hold", "--backup", ref, "--target", self.target),
                             f"{PROGRAM}: provider_unavailable: {ref} is not a completed slot in this pool\n")
            self.assertEqual(self.ok("release", "--backup", ref, "--target", self.target),
                             f"{ref} was not held; nothing to release.\n")
        # Neither command brings a slot into being.
        self.assertFalse(os.path.exists(slot_path(self.target, "slot-000000000009")))
        self.assertFalse(os.path.exists(os.path.join(slot_path(self.target, "slot-000000000003"), "HELD")))

    def test_hold_never_writes_through_a_link(self):
        # A slot, or the whole control directory, in place by a link: the
        # marker would land outside the target.
        outside = os.path.join(self.tmp, "outside")
        for linked in ("slot", "control directory"):
            with self.subTest(linked=linked):
                write_slot(self.target, "slot-000000000001")
                entry = slot_path(self.target, "slot-000000000001")
                if linked == "control directory":
                    entry = os.path.join(self.target, ".tolo-setup-system")
                os.rename(entry, outside)
                os.symlink(outside, entry)
                err = self.refused("hold", "--backup", "slot-000000000001", "--target", self.target)
                if linked == "control directory":
                    self.assertEqual(err, f"{PROGRAM}: provider_unavailable: {entry} exists but is not a plain "
                                          "directory\n")
                else:
                    self.assertIn(f"{entry} is a symbolic link, and the provider's own storage is never reached "
                                  "through one", err)
                for base, dirs, files in os.walk(outside):
                    self.assertNotIn("HELD", files)
                os.remove(entry)
                shutil.rmtree(outside)


if __name__ == "__main__":
    import unittest
    unittest.main()
