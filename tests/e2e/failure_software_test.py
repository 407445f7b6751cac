"""A software install (into a new prefix and into an empty one), update,
removal and rollback, and the repair of a damaged version by its install and
by its removal, with each of their writes, renames, unlinks, mkdirs, opens
and fsyncs failing in turn (see failure_support); a refused apply names the
error it met, and the same change again then finishes it."""

import unittest

import failure_support as f
from failure_software_support import SoftwareScenario


class SoftwareFailureTest(f.FailureTable):
    SCENARIOS = [SoftwareScenario(name) for name in ("install", "install-into-empty", "update", "remove", "rollback",
                                                       "repair-install", "repair-remove")]

    def test_install(self):
        self.check("install")
        self.check("install-into-empty")

    def test_update(self):
        self.check("update")

    def test_remove(self):
        self.check("remove")

    def test_rollback(self):
        self.check("rollback")

    def test_repairs(self):
        self.check("repair-install")
        self.check("repair-remove")


if __name__ == "__main__":
    unittest.main()
