"""A configuration install and remove over the backup path with each of
their writes, renames, unlinks, mkdirs and opens failing in turn (see
failure_support); recover-operation then leaves the target before or after
the change, whole."""

import unittest

import crash_support as c
import failure_support as f


class ConfigFailureTest(f.FailureTable):
    SCENARIOS = [
        f.ConfigScenario(c.Change("install", "pristine",
                                  lambda w: c.protocol_change(w, "install", *c.bundle(w), apply_flags=c.bundle(w)))),
        # The remove's own read of the written-fields record: failed, it was
        # taken as nothing to forget, and the remove answered as done with
        # the record still naming settings.json.
        f.ConfigScenario(c.Change("remove", "installed", lambda w: c.protocol_change(w, "remove")),
                         pinned=[("openat", "6", "EIO", "written-fields.json")]),
        # Every read of the kept values failing: one was taken as none kept,
        # and the remove dropped the user's own model for good.
        f.ConfigScenario(c.Change("remove-over-users-value", "installed-over-users-value",
                                  lambda w: c.protocol_change(w, "remove")),
                         pinned=[("openat", "1+", "EIO", "written-fields-kept.json")], sampled=False),
    ]

    def test_install(self):
        self.check("install")

    def test_remove(self):
        self.check("remove")

    def test_remove_over_users_value(self):
        self.check("remove-over-users-value")


if __name__ == "__main__":
    unittest.main()
