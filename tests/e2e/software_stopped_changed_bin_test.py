"""An update from 1.0.0 to 1.2.0 stopped part way, then the prefix changed by
hand: a member of bin, bin itself (perhaps made again empty) or the new
tree deleted, which the same plan applied again makes again from the
verified artifact; or bin or the new tree moved out and a link left in its
place, which the refusal names with its way out. Followed as written, each
ends verified, launch running 1.2.0."""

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

# Where the update stops: while its tree is extracted, before the switch
# (its new tree promoted), at each of the renames that switch bin's
# members, and once all are switched.
STOPS = ["extracting", "promoted", ("renameat", 2), ("renameat", 3), ("renameat", 4), "switched"]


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
                           "bin a link", "1.2.0 deleted", "1.2.0 a link"):
                if stop == "extracting" and change.startswith("1.2.0"):
                    continue  # no new tree stands yet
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
                    name = change.split()[0]
                    path = os.path.join(self.prefix, name)
                    if change.endswith("a link"):
                        # bin goes back in place of its link; a new tree's
                        # link is moved out, and the tree made again.
                        os.rename(path, outside)
                        os.symlink(outside, path)
                        refused = run(*args)
                        way = ("put the directory it leads to back in its place (in place of the link)"
                               if name == "bin" else "move it out of the prefix")
                        self.assertEqual(json.loads(refused.out), {
                            "state": "refused", "rejected": True, "reason": "recovery_required",
                            "detail": f"{INCONSISTENT}; {path} {LINK}; the operation stays recorded: {way}, then "
                                      "apply the same plan again"})
                        os.unlink(path)
                        if name == "bin":
                            os.rename(outside, path)
                        else:
                            shutil.rmtree(outside)
                    elif name in ("bin", "1.2.0"):
                        shutil.rmtree(path)
                        if change.endswith("again"):
                            os.mkdir(path)
                    else:
                        os.unlink(os.path.join(bin_dir, name))
                    again = run(*args)
                    self.assertEqual((again.code, again.err), (0, ""))
                    answer = plan
                    if stop == "extracting" and (change == "bin deleted" or json.loads(again.out)["state"] != "verified"):
                        # Stopped before anything of it stood, the operation
                        # is taken back; the plan no longer fits, a new one
                        # does. (A bin made again may get its old inode
                        # back, and then still fits.)
                        self.assertEqual(json.loads(again.out), {
                            "state": "refused", "rejected": True, "reason": "recovery_required",
                            "detail": f"{INCONSISTENT}; the prefix changed outside this operation since its "
                                      "admission; nothing is pending; plan and apply it again"})
                        answer = self.software_plan("software_update", "1.2.0", operation_id=f"op-anew-{change[-1]}")
                        again = run(*self.software_args(answer, "1.2.0", name="anew.json"))
                    self.assertEqual(json.loads(again.out), self.expected_answer(answer, "software_update", "1.2.0"))
                    self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])


if __name__ == "__main__":
    unittest.main()
