"""A rollback stopped once its link moved and then met by a change of the
tree it was to expose (see ROLLBACK_CHANGES in software_crash_support) is
ended by the next rollback, here one to the version it left, killed at each
of its renames and fsyncs in turn: every moment is whole, the user's bytes
where the change left them, and the same rollback again ends it, with the
version it left exposed, and the install it names then ends verified. A
rollback past a damaged exposure, killed the same way, ends when run again."""

import os
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import ROLLBACK_CHANGES, SoftwareCrashTest
from software_support import store_rows
from support import run


class StoppedRollbackEndedKilled(SoftwareCrashTest):
    def test_every_rename_and_fsync(self):
        for change in ROLLBACK_CHANGES:
            kills = 0
            for call in ("fsync", "renameat"):
                with self.subTest(f"{change}, {call}"):
                    kills += self.stopped_rollback_loop(call, change, "rollback")
            self.assertGreater(kills, 0, change)


class RollbackPastDamageKilled(SoftwareCrashTest):
    def test_every_rename_and_fsync(self):
        # The exposed 1.2.0 lost its version file, so the rollback to 1.0.0
        # records bin as it found it; killed at each of its renames and
        # fsyncs, the same rollback again ends with 1.0.0 exposed.
        def start(w):
            w.clear_prefix()
            w.install("1.0.0", operation_id="op-1")
            w.install("1.2.0", "software_update", operation_id="op-2")
            os.unlink(os.path.join(w.prefix, "bin", ".tolo.version"))
            return ["rollback", "--to", "1.0.0", "--prefix", w.prefix]

        def ended(w, out):
            w.assertTrue(out.startswith(f"{w.prefix}/bin/tolo now runs 1.0.0.\n"), out)
            w.assert_members("1.0.0")
            w.assertEqual(store_rows(w.prefix, "SELECT kind FROM records WHERE kind!='receipt'"), [])
            w.assert_launches("1.0.0")

        w = self.worker(0)
        points, complete = traced(start(w))
        self.assertEqual((complete.returncode, complete.stderr), (0, b""))
        ended(w, complete.stdout.decode())
        jobs = [(call, when) for call, when, _ in points if call in ("fsync", "renameat")]
        self.assertTrue(any(call == "renameat" for call, _ in jobs))

        def kill(w, job):
            args = start(w)
            w.assertTrue(was_killed(killed_run(args, *job)))
            again = run(*args)
            w.assertEqual((again.code, again.err), (0, ""))
            ended(w, again.out)

        self.spread(jobs, kill)


if __name__ == "__main__":
    unittest.main()
