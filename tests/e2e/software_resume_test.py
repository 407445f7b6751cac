"""Windows an interrupted software apply can leave that the next apply of
the same plan settles instead of refusing for good."""

import json
import os
import shutil
import unittest

from crash_support import killed_run, was_killed
from software_support import SoftwareTest, store_rows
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


if __name__ == "__main__":
    unittest.main()
