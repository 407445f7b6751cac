"""apply-operation --prepare on a forward plan killed at every fsync and at
every rename. After each kill the same request must succeed and leave what
an uninterrupted run leaves: the same rows, one transaction directory whose
identity is the recorded stage, the same journal.json; and preparation never
touches the target's own files."""

import os
import shutil

from apply_support import CONTROL, REGION, make_bundle, snapshot, write
from crash_support import killed_run, prepare_kill_loop, traced
from forward_support import ForwardTest, forward_plan, pair
from support import Run, run

# Every rename is met whichever form the program uses.
KILL_AT = {"fsync": "fsync", "rename": "rename,renameat,renameat2"}

# A bound on the loop, far above the fsyncs of one preparation, so that a run
# that never completes fails the test instead of hanging it.
MAX_KILLS = 200


class ForwardCrashTest(ForwardTest):
    def setUp(self):
        prepare_kill_loop(self)
        super().setUp()
        write(self.target, "notes.txt", "mine\n")
        write(self.target, "skills/mine/notes.md", "my skill\n")
        # An earlier install records two files; the forward replace rewrites
        # one, removes the other and adds two.
        first = make_bundle(self.tmp, {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "prompts/old.md": b"old\n"},
                            name="first.zip")
        self.assertEqual(self.apply(self.plan("install", *first), *first)["state"], "verified")
        bundle = make_bundle(self.tmp, {"AGENTS.md": b"# next\n\n" + REGION.encode(), "prompts/review.md": b"r\n",
                                        "skills/demo/SKILL.md": b"# demo\n"})
        plan = forward_plan(self.target, "replace", bundle, operation_id="op-forward")
        self.args = self.forward_args(plan, *bundle, "--prepare")
        self.before = snapshot(self.target, skip_backups=True)

    def reset(self):
        """Back to the target as it was before any preparation."""
        for name in ("forward", "transaction"):
            shutil.rmtree(self.control(name), ignore_errors=True)
        if os.path.lexists(self.control("journal.json")):
            os.unlink(self.control("journal.json"))
        self.assertEqual(snapshot(self.target, skip_backups=True), self.before)

    def outcome(self):
        """What a preparation leaves, with the stage checked against the
        transaction directory on disk and then named for comparison."""
        operations = self.operations()
        for row in operations:
            if row[4] is not None:
                self.assertEqual(row[4], pair(self.control("transaction")))
                row[4] = "<the transaction directory>"
        return operations, self.changes(), self.transaction_state(), self.journal(), self.target_files()

    def test_killed_at_every_fsync_and_rename(self):
        # Counted under strace, which also checks that the kill library sees every call.
        complete = Run(traced(self.args)[1])
        self.assertEqual((complete.code, complete.err), (0, ""))
        self.assertIn('"state":"prepared"', complete.out)
        expected = self.outcome()
        self.assertEqual(expected[4], {k: v for k, v in self.before.items() if not k.startswith(CONTROL)})

        for call in ("fsync", "rename"):
            for when in range(1, MAX_KILLS):
                with self.subTest(call=call, when=when):
                    self.reset()
                    killed = killed_run(self.args, KILL_AT[call], when)
                    if killed.returncode == 0:
                        self.assertEqual(killed.stdout.decode(), complete.out)
                        self.assertEqual(self.outcome(), expected)
                        self.assertGreater(when, 1, f"no {call} was met")
                        break
                    self.assertEqual(self.target_files(), expected[4])
                    again = run(*self.args)
                    self.assertEqual((again.code, again.out, again.err), (0, complete.out, ""))
                    self.assertEqual(self.outcome(), expected)
            else:
                self.fail(f"the preparation never completed under {call} kills")


if __name__ == "__main__":
    import unittest

    unittest.main()
