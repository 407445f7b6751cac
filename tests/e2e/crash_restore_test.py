"""Restore killed at every sync point, and recovery killed while it undoes
it (see crash_support): over the protocol and from the maintenance surface,
from an owned-path slot and from a native snapshot, with the source held by
the user beforehand or by the restore alone."""

import crash_support as c

SOURCE = "slot-000000000001"


class RestoreCrashTest(c.CrashTable):
    BASES = c.BASES
    CHANGES = [
        c.Change("protocol restore, owned-path slot", "installed",
                 lambda w: c.protocol_change(w, "restore", "--backup-ref", SOURCE)),
        c.maintenance_change("maintenance restore, owned-path slot held by the user", "installed-and-held",
                             "restore", "--backup", SOURCE, reported="Restored"),
        c.Change("protocol restore, native slot", "installed-native",
                 lambda w: c.protocol_change(w, "restore", "--backup-ref", SOURCE)),
        c.maintenance_change("maintenance restore, released native slot", "installed-native-released",
                             "restore", "--backup", SOURCE, reported="Restored"),
    ]

    def test_protocol_restore_from_an_owned_path_slot(self):
        self.check("protocol restore, owned-path slot")

    def test_maintenance_restore_from_a_slot_the_user_holds(self):
        self.check("maintenance restore, owned-path slot held by the user")

    def test_protocol_restore_from_a_native_slot(self):
        self.check("protocol restore, native slot")

    def test_maintenance_restore_from_a_released_native_slot(self):
        self.check("maintenance restore, released native slot")


if __name__ == "__main__":
    import unittest
    unittest.main()
