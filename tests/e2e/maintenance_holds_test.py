"""hold and release on the maintenance surface, compared byte for byte."""

import os
import shutil

from maintenance_reports_test import PROGRAM, slot_path, write_slot
from support import CommandTest, write_file as write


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
             f"{record} does not parse as a backup record; run recover-operation --target {damaged} --json to move the slot aside"),
            # A restore is a change: the pool is refused before the slot is
            # looked for, as plan-operation refuses it.
            (pool, ["restore", "--backup", "slot-000000000003"], "recovery_required",
             f"backup slot {slot_path(pool, 'slot-000000000003')} is incomplete; run recovery before planning; "
             f"recover-operation --target {pool} --json moves it aside into the backup archive, changing no file of "
             f"the target"),
            (damaged, ["restore", "--backup", "slot-000000000001"], "provider_unavailable",
             f"{record} does not parse as a backup record; run recover-operation --target {damaged} --json to move the slot aside"),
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
                                          f"directory; a symbolic link to {outside} stands there; move it out of "
                                          f"{self.target} (or put the directory it leads to in its place) and run "
                                          "the command again\n")
                else:
                    self.assertIn(f"{entry} is a symbolic link, and the provider's own storage is never reached "
                                  "through one", err)
                for base, dirs, files in os.walk(outside):
                    self.assertNotIn("HELD", files)
                os.remove(entry)
                shutil.rmtree(outside)


class MarkerInTheWayTest(CommandTest):
    """A directory standing at a slot's HELD holds nothing, as retention
    sees it: every command that meets it says so, names it and the way out,
    and the way out keeps the slot, with the user's bytes in it."""

    @staticmethod
    def files(target):
        """The target's own files, outside the control directory."""
        found = {}
        for base, dirs, names in os.walk(target):
            dirs[:] = [d for d in dirs if d != ".tolo-setup-system"]
            for name in names:
                with open(os.path.join(base, name), "rb") as f:
                    found[os.path.relpath(os.path.join(base, name), target)] = f.read()
        return found

    def test_a_directory_at_the_marker_is_named_and_moved_away(self):
        target = os.path.join(self.tmp, "target")
        write(os.path.join(target, "AGENTS.md"), "# mine\n")
        for setup in ("baseline", "minimal"):
            self.ok("install", setup, "--target", target)
        slot = "slot-000000000001"
        marker = os.path.join(slot_path(target, slot), "HELD")
        write(os.path.join(marker, "notes.txt"), "mine\n")
        note = (f"{marker}: Is a directory; it is not a regular file, so {slot} is not held and retention may "
                f"reclaim it; move it away and hold the slot to keep it: hold --backup {slot} --target {target}")
        rows = [  # arguments, the refusal before the note
            (["restore", "--backup", slot], f"cannot promote .HELD.staging to {marker}; the change was undone from "
                                            f"slot-000000000003, and the target is as it was; cannot release {marker}"),
            (["release", "--backup", slot], f"cannot release {marker}"),
            (["hold", "--backup", slot], f"cannot promote .HELD.staging to {marker}"),
        ]
        installed = self.files(target)
        for arguments, refusal in rows:
            with self.subTest(arguments[0]):
                self.assertEqual(self.refused(*arguments, "--target", target),
                                 f"{PROGRAM}: provider_unavailable: {refusal}; {note}\n")
        self.assertNotIn("(held", self.ok("backups", "--target", target))
        self.assertEqual(self.files(target), installed)

        # The way out: the marker moved away, the slot held, and eleven more
        # captures leave it in place for a restore of the user's bytes.
        os.rename(marker, os.path.join(self.tmp, "moved"))
        self.assertIn(f"{slot} is held (no reason recorded).", self.ok("hold", "--backup", slot, "--target", target))
        for n in range(11):
            self.ok("install", ("baseline", "minimal")[n % 2], "--target", target)
        self.assertIn(slot, os.listdir(os.path.dirname(slot_path(target, slot))))
        self.ok("restore", "--backup", slot, "--target", target)
        with open(os.path.join(target, "AGENTS.md"), "rb") as f:
            self.assertEqual(f.read(), b"# mine\n")
        with open(os.path.join(self.tmp, "moved", "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mine\n")


if __name__ == "__main__":
    import unittest
    unittest.main()
