"""Windows an interrupted software apply can leave that the next apply of
the same plan settles instead of refusing for good."""

import json
import os
import shutil
import unittest

from crash_support import killed_run, was_killed
from software_support import MEMBER, SoftwareTest, archive, store_rows
from support import run


class Resume(SoftwareTest):
    def test_an_update_rolled_back_up_to_the_deletion_of_its_record(self):
        # Killed on its first rename (the 1.0.0 tree about to move aside), the
        # update leaves its record in phase promoting with the stage filled;
        # the stage then removed by the next run's roll back, which stopped
        # before it deleted the record.
        self.install("1.0.0")
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        args = self.software_args(answer, "1.2.0", name="update.json")
        self.assertTrue(was_killed(killed_run(args, "renameat", 1)))
        record = json.loads(store_rows(self.prefix, "SELECT CAST(payload AS TEXT) AS p FROM records "
                                                    "WHERE kind='installation'")[0]["p"])
        self.assertEqual(record["phase"], "promoting")
        shutil.rmtree(os.path.join(self.prefix, record["stage"]))

        again = run(*args)
        self.assertEqual((again.code, again.err), (0, ""))
        self.assertEqual(json.loads(again.out), self.expected_answer(answer, "software_update", "1.2.0"))
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])

    def test_an_update_stopped_before_its_switch_meets_an_edited_executable(self):
        # Killed while its new tree is extracted; the exposed 1.0.0 executable
        # is then edited in place. The same plan rolls its unfinished
        # installation back, takes the operation back and says why, and a new
        # plan updates, the user's edit left where it was.
        self.install("1.0.0")
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        args = self.software_args(answer, "1.2.0", name="update.json")
        self.assertTrue(was_killed(killed_run(args, "syncfs", 1)))
        executable = os.path.join(self.prefix, "1.0.0", MEMBER)
        with open(executable, "ab") as f:
            f.write(b"echo edited\n")
        with open(executable, "rb") as f:
            edited = f.read()

        again = run(*args)
        self.assertEqual((again.code, again.err), (0, ""))
        self.assertEqual(json.loads(again.out), {
            "state": "refused", "rejected": True, "reason": "recovery_required",
            "detail": "software record, content or directory identity is inconsistent; recorded objects were "
                      "preserved; the prefix changed outside this operation since its admission; nothing is "
                      "pending; plan and apply it again"})
        self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records"), [{"kind": "receipt"}])
        self.assertEqual(store_rows(self.prefix, "SELECT id FROM operations WHERE active=1"), [])

        fresh = self.software_plan("software_update", "1.2.0", operation_id="op-3")
        self.assertEqual(self.apply(fresh, "--prefix", self.prefix, "--software-artifact", archive("1.2.0")),
                         self.expected_answer(fresh, "software_update", "1.2.0"))
        with open(executable, "rb") as f:
            self.assertEqual(f.read(), edited)
        launched = self.launch_output("hello")
        self.assertEqual((launched.code, launched.out), (0, f"tolo 1.2.0\nTOLO_CODING_AGENT_DIR={self.target}\n"
                                                            "argument: hello\n"))


if __name__ == "__main__":
    unittest.main()
