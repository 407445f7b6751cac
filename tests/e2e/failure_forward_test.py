"""A forward install and remove with each of their writes, renames, unlinks,
mkdirs, opens, reads and flushes failing in turn (see failure_support); the
same apply again then finishes the change as an uninterrupted run does.
Then one passing failed call met by each forward command: its answer names
the path and the error after the fixed text and says what runs again, and
running it again does what the command does."""

import json
import os
import shutil
import tempfile
import unittest
import unittest.mock

import crash_support as c
import failure_support as f
from forward_support import FORWARD_CHANGED
from support import run


class ForwardFailureTest(f.FailureTable):
    SCENARIOS = [f.ForwardScenario("install"), f.ForwardScenario("remove")]

    def test_install(self):
        self.check("install")

    def test_remove(self):
        self.check("remove")


APPLY_AGAIN = "applying the same plan again finishes the operation"
RUN_AGAIN = "the command can be run again"


class NamedFailedCallTest(unittest.TestCase):
    # command, the call failed (function:N, error, what its path holds), what
    # the answer names after the fixed text ({T}: the target), and the state
    # the command answers once run again.
    ROWS = [
        ("apply", "read:1", "EIO", "/settings.json$",
         "{T}/settings.json: Input/output error; " + APPLY_AGAIN, "verified"),
        # Once answered as a stale plan.
        ("apply", "openat:1", "EIO", "written-fields.json",
         "{T}/.tolo-setup-system/written-fields.json: Input/output error; " + APPLY_AGAIN, "verified"),
        ("plan", "read:1", "EIO", "/settings.json$",
         "{T}/settings.json: Input/output error; no effect was made, and " + RUN_AGAIN, "planned"),
        ("apply", "fsync:1", "EIO", "/transaction$",
         "{T}/.tolo-setup-system/transaction: Input/output error; " + APPLY_AGAIN, "verified"),
        # The store's own flush as it is opened, met by SQLite's file-access
        # layer: named by the store's note, moving nothing aside.
        ("apply", "fsync:1", "EIO", "/records.sqlite3$",
         "the forward store {T}/.tolo-setup-system/forward could not be opened: disk I/O error (SQLite code 10): "
         "Input/output error; nothing was changed, and " + RUN_AGAIN, "verified"),
        ("prepare", "write:1", "ENOSPC", "/guard$",
         "{T}/.tolo-setup-system/transaction/guard: No space left on device; once that is put right, " + RUN_AGAIN,
         "prepared"),
        # Cancelled, then its journal not taken away.
        ("cancel", "unlinkat:1", "EIO", "journal.json",
         "{T}/.tolo-setup-system/journal.json: Input/output error; " + RUN_AGAIN, "cancelled"),
    ]

    def test_a_failed_call_is_named_and_the_command_runs_again(self):
        with unittest.mock.patch.dict(os.environ, c.LIGHT):
            root = tempfile.mkdtemp(prefix="tolo-named-call-")
            self.addCleanup(shutil.rmtree, root, ignore_errors=True)
            scenario = f.ForwardScenario("install")
            t = scenario.setup(os.path.join(root, "install"))
            with open(t.args[t.args.index("--plan") + 1]) as plan:
                install = json.load(plan)
            bundle = t.args[t.args.index("--provider-release-digest") + 2:]
            commands = {
                "plan": ["plan-operation", "--target", t.target, "--json", "--operation", "install",
                         "--provider-release-digest", install["provider_release_digest"], "--operation-id", "op-p",
                         "--expires-at", install["expires_at"], "--recovery-mode", "forward", *bundle],
                "apply": t.args, "prepare": [*t.args, "--prepare"], "cancel": [*t.args, "--cancel"]}
            for command, at, error, named, detail, state in self.ROWS:
                with self.subTest(command=command, at=at, named=named):
                    scenario.reset(t)
                    if command == "cancel":
                        self.assertEqual(json.loads(run(*commands["prepare"]).out)["state"], "prepared")
                    proc, counts, _ = f.preloaded_run(commands[command], at, error, named)
                    self.assertEqual(counts[at.split(":")[0]][1], 1, "the call was not reached")
                    self.assertEqual(json.loads(proc.stdout), {
                        "state": "refused", "rejected": True, "reason": "recovery_required",
                        "detail": FORWARD_CHANGED + "; " + detail.format(T=t.target)})
                    again = run(*commands[command])
                    self.assertEqual((again.code, again.err, json.loads(again.out)["state"]), (0, "", state))


class EmptyStoreBesideEmptyJournalTest(unittest.TestCase):
    def test_every_reader_reads_it_as_empty_and_the_road_gives_the_users_bytes_back(self):
        # A first forward install whose store's journal failed to open as its
        # first page was to be written leaves the database and the journal
        # empty. Readers (a plan of another operation, recovery, status) read
        # an empty store; the writer that comes next removes the journal.
        with unittest.mock.patch.dict(os.environ, c.LIGHT):
            root = tempfile.mkdtemp(prefix="tolo-empty-store-")
            self.addCleanup(shutil.rmtree, root, ignore_errors=True)
            t = f.ForwardScenario("install").setup(os.path.join(root, "install"))
            users = t.target_files()
            f.preloaded_run(t.args, "openat:2", "EIO", "records.sqlite3-journal")
            store = os.path.join(t.target, ".tolo-setup-system", "forward")
            self.assertEqual({name: os.path.getsize(os.path.join(store, name)) for name in os.listdir(store)},
                             {"records.lock": 0, "records.sqlite3": 0, "records.sqlite3-journal": 0})
            self.assertEqual(t.recover()["detail"], "no journal is published; there is nothing to resolve")
            status = run("status", "--target", t.target)
            self.assertEqual((status.code, status.err), (0, ""))
            planned = t.plan("install", "--recovery-mode", "forward", *t.bundle, operation_id="op-other")
            self.assertEqual(t.apply(planned, *t.bundle)["state"], "verified")
            self.assertFalse(os.path.lexists(os.path.join(store, "records.sqlite3-journal")))
            removal = t.plan("remove", "--recovery-mode", "forward", operation_id="op-remove")
            self.assertEqual(t.apply(removal)["state"], "verified")
            # Every file of the user's holds its bytes again.
            self.assertEqual({k: v for k, v in t.target_files().items() if k in users}, users)


if __name__ == "__main__":
    unittest.main()
