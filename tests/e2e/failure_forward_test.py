"""A forward install and remove with each of their writes, renames, unlinks,
mkdirs and opens failing in turn (see failure_support); the same apply
again then finishes the change as an uninterrupted run does."""

import unittest

import failure_support as f


class ForwardFailureTest(f.FailureTable):
    SCENARIOS = [f.ForwardScenario("install"), f.ForwardScenario("remove")]

    def test_install(self):
        self.check("install")

    def test_remove(self):
        self.check("remove")


if __name__ == "__main__":
    unittest.main()
