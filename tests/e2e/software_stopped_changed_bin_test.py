"""An update from 1.0.0 to 1.2.0 stopped part way, then bin changed by hand:
a member deleted, or bin deleted (and perhaps made again empty), which the
same plan applied again makes again from the verified tree; or bin moved
out and a link left in its place, which the refusal names with its way
out. Followed as written, each ends verified, launch running 1.2.0."""

import json
import os
import re
import shutil
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import LATE_STOPS, SoftwareCrashTest
from support import run

INCONSISTENT = "software record, content or directory identity is inconsistent; recorded objects were preserved"
LINK = "is a symbolic link, not the directory this provider keeps there"

# Where the update stops: before the switch (its new tree promoted), at
# each of the renames that switch bin's members, and once all are switched.
STOPS = ["promoted", ("renameat", 2), ("renameat", 3), ("renameat", 4), "switched"]


class StoppedUpdateMeetsChangedBin(SoftwareCrashTest):
    def test_bin_changed_after_the_stop(self):
        self.start_installed()
        plan = self.software_plan("software_update", "1.2.0", operation_id="op-update")
        args = self.software_args(plan, "1.2.0", name="update.json")
        points, _ = traced(args)
        bin_dir = os.path.join(self.prefix, "bin")
        outside = os.path.join(self.tmp, "outside-bin")
        for stop in STOPS:
            for change in ("tolo deleted", ".tolo.version deleted", "bin deleted", "bin deleted and made again",
                           "bin a link"):
                with self.subTest(stop=stop, change=change):
                    if isinstance(stop, str):
                        pattern, offset = LATE_STOPS[stop]
                        found = next(i for i, (_, _, line) in enumerate(points)
                                     if re.search(pattern.format(version=r"1\.2\.0"), line))
                        call, when = points[found + offset][:2]
                    else:
                        call, when = stop
                    self.start_installed()
                    self.assertTrue(was_killed(killed_run(args, call, when)))
                    if change == "bin a link":
                        os.rename(bin_dir, outside)
                        os.symlink(outside, bin_dir)
                        refused = run(*args)
                        self.assertEqual(json.loads(refused.out), {
                            "state": "refused", "rejected": True, "reason": "recovery_required",
                            "detail": f"{INCONSISTENT}; {bin_dir} {LINK}; the operation stays recorded: put the "
                                      "directory it leads to back in its place (in place of the link), then apply the "
                                      "same plan again"})
                        os.unlink(bin_dir)
                        os.rename(outside, bin_dir)
                    elif change.startswith("bin deleted"):
                        shutil.rmtree(bin_dir)
                        if change.endswith("again"):
                            os.mkdir(bin_dir)
                    else:
                        os.unlink(os.path.join(bin_dir, change.split()[0]))
                    again = run(*args)
                    self.assertEqual((again.code, again.err), (0, ""))
                    self.assertEqual(json.loads(again.out), self.expected_answer(plan, "software_update", "1.2.0"))
                    self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])


if __name__ == "__main__":
    unittest.main()
