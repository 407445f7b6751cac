"""recover-operation over a forward install stopped part way, with one call
it makes on the control directory failing (see failure_recovery_support's
RecoveryScenario): a failed call proves no damage, so nothing is moved
aside, and recovery answers verified only as it does without the failure;
the same apply then finishes the install, and a forward remove gives the
user's bytes back. The install is stopped at each of its renames, at
two fsyncs that leave the store's rollback journal standing (where
planning and a maintenance install, which cannot play it back, must not
call the store damaged), and once cancelled instead."""

import unittest

import failure_support as f
from failure_recovery_support import RecoveryScenario

# A complete install makes 6 renames.
RENAMES = range(1, 7)
# The 1st and 2nd hot journals stand beside a store being made, which a
# reader does not open; the 5th and 7th beside the install's own records.
STOPS = [("rename", when) for when in RENAMES] + [("hot-journal", 5), ("hot-journal", 7), ("cancelled", 0)]
SCENARIOS = [RecoveryScenario(stop, when, sample) for sample, (stop, when) in enumerate(STOPS)]


class RecoveryFailureTest(f.FailureTable):
    SCENARIOS = SCENARIOS


for _scenario in SCENARIOS:
    setattr(RecoveryFailureTest, "test_" + _scenario.name.replace("-", "_"),
            lambda self, name=_scenario.name: self.check(name))


if __name__ == "__main__":
    unittest.main()
