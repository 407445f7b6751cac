"""A forward remove apply killed at every fsync and every rename, then run
again to the outcome of an uninterrupted run."""

import os

from apply_support import REGION, STATE_FILE, read
from forward_crash_support import FILES, SETTINGS, ForwardApplyCrashTest
from forward_support import (FORWARD_CHANGED, MISMATCH, NONE_KNOWN, STAGED_REMOVE_MOVED, contribution_bundle,
                             staged_store_moved_aside)


class ForwardRemoveCrashTest(ForwardApplyCrashTest):
    def test_remove_killed_at_every_fsync_and_rename(self):
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        self.assertEqual(self.apply(install, *self.bundle)["state"], "verified")
        before = self.take_image("before-remove")
        remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
        self.crash_loop(self.apply_args(remove, name="remove.json"), before)
        self.assertEqual(read(self.target, "settings.json"), SETTINGS)
        self.assertFalse(os.path.lexists(os.path.join(self.target, "prompts/review.md")))

    def test_remove_of_a_host_the_install_made_killed_at_every_fsync_and_rename(self):
        """The same where the install made settings.json where none stood:
        the remove takes it away whole, and every kill leaves it as
        installed or gone."""
        os.unlink(os.path.join(self.target, "settings.json"))
        bundle = contribution_bundle(self.tmp, FILES, {"settings.json": ("json/1", "model", None)}, name="made.zip")
        install = self.plan("install", "--recovery-mode", "forward", *bundle)
        self.assertEqual(self.apply(install, *bundle)["state"], "verified")
        before = self.take_image("before-remove")
        remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
        self.assertIn("remove the recorded file settings.json", remove["effects"])
        self.crash_loop(self.apply_args(remove, name="remove.json"), before)
        self.assertFalse(os.path.lexists(os.path.join(self.target, "settings.json")))

    def test_a_store_that_cannot_be_read_under_a_half_applied_remove(self):
        """A forward remove killed once it has changed a file and before it
        took the key out, then its store overwritten or zeroed. Recovery
        moves the store aside with the remove's leftovers and says what
        follows; the same remove plan no longer matches the files it changed,
        nor is it cancelled, and both say what works; a forward remove
        planned anew, as they say, takes out what is left: the user's bytes
        come back exactly, and AGENTS.md keeps the consumer's region."""
        user = self.target_files()
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        self.assertEqual(self.apply(install, *self.bundle)["state"], "verified")
        installed = self.take_image("installed")
        remove = self.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
        args = self.apply_args(remove, name="remove.json")
        holds_key = lambda: read(self.target, "settings.json") != SETTINGS
        stops = {"the setup's text out": ("rename", lambda active: holds_key() and
                                          read(self.target, "AGENTS.md") == REGION.encode()),
                 "a file gone": ("rename", lambda active: holds_key() and
                                 not os.path.lexists(os.path.join(self.target, "prompts", "review.md")))}
        cause = "file is not a database (SQLite code 26)"
        for (stop, (call, stopped)), damage in zip(stops.items(), ("garbage", "zeroed")):
            with self.subTest(stop=stop, damage=damage):
                self.killed_where(args, installed, call, stopped)
                database = self.control("forward", "records.sqlite3")
                size = os.path.getsize(database)
                with open(database, "r+b") as f:
                    f.write(b"not a database" * 512 if damage == "garbage" else bytes(size))
                self.assertEqual(self.recover(), {
                    "state": "verified", "recovered": True, "detail": STAGED_REMOVE_MOVED + NONE_KNOWN,
                    "unreadable_records": staged_store_moved_aside(self.control(), cause)})
                self.assert_forward_refused(remove["plan"], (), "stale", MISMATCH + (
                    "; forward operation op-2 had changed files of the target when recovery moved its forward store "
                    "aside, so its plan no longer matches them: a forward remove planned anew takes out what is "
                    "left, or names what keeps it from that and the way out"))
                self.assert_forward_refused(remove["plan"], ("--cancel",), "recovery_required", FORWARD_CHANGED + (
                    "; forward operation op-2 may already have changed the target, so it can no longer be cancelled: "
                    "a forward remove planned anew takes out what is left, or names what keeps it from that and the "
                    "way out"))
                self.applied(self.planned("remove", "--recovery-mode", "forward", operation_id="op-3"))
                # Besides the user's files: the provider state naming that
                # remove, and the directory the removed file stood in.
                now = self.target_files()
                self.assertEqual((now.pop(STATE_FILE)[0], now.pop("prompts")[0]), ("file", "dir"))
                self.assertEqual(now.pop("AGENTS.md")[2], REGION.encode())
                self.assertEqual(now, user)


if __name__ == "__main__":
    import unittest

    unittest.main()
