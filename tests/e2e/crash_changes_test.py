"""Reset, backup, replace, patch and detach of the instruction region over
the protocol, and reinstall and select on the maintenance surface, each
killed at every sync point, and recovery killed while it undoes each (see
crash_support)."""

import crash_support as c
from apply_support import REGION

REPLACED = {**c.INSTALL_FILES, "skills/demo/SKILL.md": b"# demo 2\n", "themes/night.json": b'{"dark":true}'}


def replace(w):
    files = c.bundle(w, REPLACED, name="replace.zip")
    return c.protocol_change(w, "replace", *files, apply_flags=files)


class ChangeCrashTest(c.CrashTable):
    BASES = c.BASES
    CHANGES = [
        c.Change("reset", "installed", lambda w: c.protocol_change(w, "reset")),
        c.Change("backup", "installed", lambda w: c.protocol_change(w, "backup")),
        c.Change("replace", "installed", replace),
        c.Change("patch", "installed", lambda w: c.protocol_change(
            w, "patch_instruction_region", "--instruction-section", REGION.replace("be kind", "be brief"))),
        c.Change("detach", "installed", lambda w: c.protocol_change(w, "detach_instruction_region")),
        c.maintenance_change("reinstall", "catalog-drifted", "reinstall", reported="Applied setup"),
        c.maintenance_change("select", "catalog-drifted", "select", "minimal", reported="Applied setup"),
    ]

    def test_reset(self):
        self.check("reset")

    def test_backup(self):
        self.check("backup")

    def test_replace(self):
        self.check("replace")

    def test_patch_instruction_region(self):
        self.check("patch")

    def test_detach_instruction_region(self):
        self.check("detach")

    def test_reinstall(self):
        self.check("reinstall")

    def test_select(self):
        self.check("select")


if __name__ == "__main__":
    import unittest
    unittest.main()
