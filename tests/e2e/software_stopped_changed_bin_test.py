"""An update from 1.0.0 to 1.2.0 stopped part way, then the prefix changed by
hand: a member of bin, bin itself (perhaps made again empty) or the new
tree deleted, which the same plan applied again makes again from the
verified artifact; or bin or the new tree moved out and a link left in its
place, which the refusal names with its way out. Followed as written, each
ends verified, launch running 1.2.0. The same holds for a removal, an
install beside the exposed version and a repair stopped part way, their
bin, stage or repaired tree then changed: each ends verified, the version
removed or launch running the one installed. A file of the user's added to
the prefix keeps a started operation recorded until it is moved out again. At each stop, once the prefix
changed, --cancel comes first: refused while anything of the operation
stands, it changes nothing and names what ends it, which the table then
follows."""

import json
import os
import re
import shutil
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import LATE_STOPS, STOPS as EARLY_STOPS, SoftwareCrashTest
from software_support import CONTROL, COMMAND, DAMAGES, prefix_state, set_aside_view, store_rows
from support import run

INCONSISTENT = "software record, content or directory identity is inconsistent; recorded objects were preserved"
LINK = "is a symbolic link, not the directory this provider keeps there"

PUT_BACK = "put the directory it leads to back in its place (in place of the link)"
# A file of the user's, added to the prefix outside anything an operation
# works at.
NOTES = "notes"
CHANGED_OUTSIDE = "the prefix changed outside this operation since its admission"
STAYS = "the operation stays recorded: once what changed is as it was, applying the same plan again finishes it"
OWN = (".removing-tolo-", ".replaced-tolo-", ".incoming-tolo-")


class CancelledFirst(SoftwareCrashTest):
    def refused(self, reason, detail):
        return {"state": "refused", "rejected": True, "reason": reason, "detail": detail}

    def cancel_first(self, args, plan, operation, version, outside):
        """--cancel of the stopped operation, met first once the prefix
        changed. Refused, it changes nothing and says, by what the prefix
        and its store hold, why, and what ends the operation: the same plan
        applied again, past a link where the apply names the same way past
        it. Where the operation did nothing but a link stands in its scope,
        the cancellation goes through once the directory is back in place:
        that is followed, and then nothing of the operation is left. Gives
        the arguments and plan to carry on with."""
        before = prefix_state(self.prefix)
        cancelled = run(*self.cancel_args(args))
        self.assertEqual((cancelled.code, cancelled.err), (0, ""))
        self.assertEqual(prefix_state(self.prefix), before)
        name = f"{operation} {plan['plan']['operation_id']}"
        entries = os.listdir(self.prefix)
        link = next((os.path.join(self.prefix, n) for n in entries if (n in ("bin", version) or n.startswith(OWN))
                     and os.path.islink(os.path.join(self.prefix, n))), None)
        ends = "applying the same plan again finishes it"
        staged = any(n.startswith(".incoming-tolo-") and not os.path.islink(os.path.join(self.prefix, n))
                     for n in entries)
        if staged:
            # A stage left standing is taken away by the same apply, which
            # then runs the operation again.
            ends += (", or takes back what it made, leaving nothing pending, where a change made to "
                     f"{self.prefix} since its admission stands in its way")
        if link:
            ends += f"; {link} {LINK}: {PUT_BACK if link.endswith('/bin') else 'move it out of the prefix'} first"
        if operation == "software_install":
            self.assertEqual(json.loads(cancelled.out), self.refused(
                "unsupported_operation", "software cancellation requires an exact update or removal plan; "
                f"{name} has not finished under {self.prefix}, and an install is never cancelled: {ends}"))
            return args, plan
        steps = store_rows(self.prefix, "SELECT kind FROM records WHERE kind != 'receipt'")
        if steps and NOTES in entries and not staged:
            # Its steps changed the prefix, and so did the user: the same
            # apply refuses until the user's change is undone.
            self.assertEqual(json.loads(cancelled.out), self.refused(
                "recovery_required", f"{INCONSISTENT}; {name} has already changed {self.prefix}, so it can no "
                                     f"longer be cancelled; {CHANGED_OUTSIDE}: once what changed is as it was, "
                                     "applying the same plan again finishes it"))
            return args, plan
        if not steps:
            if link:
                self.assertEqual(json.loads(cancelled.out), self.refused("recovery_required", (
                    f"{INCONSISTENT}; {link} {LINK}, so {name} cannot be cancelled while it stands there: {PUT_BACK}, "
                    "then apply the same plan with --cancel again")))
                os.unlink(link)
                os.rename(outside, link)
                cancelled = run(*self.cancel_args(args))
                answer = json.loads(cancelled.out)
                self.assertEqual((answer["state"], answer["software_changed"]), ("cancelled", False), cancelled.out)
                self.assertFalse([n for n in os.listdir(self.prefix) if n.startswith(OWN)])
                self.assertEqual(store_rows(self.prefix, "SELECT id FROM operations WHERE active IS NOT NULL"), [])
                self.assertEqual(json.loads(run(*args).out), self.refused(
                    "stale", "this exact software request was cancelled; no effect was made"))
                plan = self.software_plan(operation, version, operation_id=self.new_id("op-anew"))
                return self.software_args(plan, version, name="anew.json",
                                          artifacts=[] if operation == "software_remove" else None), plan
            self.assertEqual(json.loads(cancelled.out), self.refused("recovery_required", (
                f"{INCONSISTENT}; {self.prefix} changed since {name} was admitted, so it can no longer be cancelled: "
                "applying the same plan again finishes it, or takes it back, leaving nothing pending, where that "
                "change stands in its way")))
            return args, plan
        self.assertEqual(json.loads(cancelled.out), self.refused(
            "recovery_required", f"{INCONSISTENT}; {name} has already changed {self.prefix}, so it can no longer be "
                                 f"cancelled: {ends}"))
        return args, plan


# Where the update stops: while its tree is extracted, before the switch
# (its new tree promoted), at each of the renames that switch bin's
# members, and once all are switched.
STOPS = ["extracting", "promoted", ("renameat", 2), ("renameat", 3), ("renameat", 4), "switched"]


class StoppedUpdateMeetsChangedBin(CancelledFirst):
    def bin_changed_once(self, stop, change, kill):
        """The update, made once per worker, killed at `kill`, then the
        prefix changed and each answer followed."""
        if not hasattr(self, "update_plan"):
            self.start_installed()
            self.update_plan = self.software_plan("software_update", "1.2.0", operation_id="op-update")
        plan = self.update_plan
        args = self.software_args(plan, "1.2.0", name="update.json")
        bin_dir = os.path.join(self.prefix, "bin")
        outside = os.path.join(self.tmp, "outside-bin")
        if os.path.isdir(outside):
            shutil.rmtree(outside)
        self.start_installed()
        self.assertTrue(was_killed(killed_run(args, *kill)))
        name = change.split()[0]
        path = os.path.join(self.prefix, name)
        if change.endswith("a link"):
            os.rename(path, outside)
            os.symlink(outside, path)
        elif name == NOTES:
            with open(path, "w") as f:
                f.write("the user's\n")
        elif name in ("bin", "1.2.0"):
            shutil.rmtree(path)
            if change.endswith("again"):
                os.mkdir(path)
        else:
            os.unlink(os.path.join(bin_dir, name))
        self.cancel_first(args, plan, "software_update", "1.2.0", outside)
        if change.endswith("a link"):
            # bin goes back in place of its link; a new tree's
            # link is moved out, and the tree made again.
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
        if name == NOTES and stop != "extracting":
            # Moved out again, as the refusal asks.
            self.assertEqual(json.loads(run(*args).out), {
                "state": "refused", "rejected": True, "reason": "recovery_required",
                "detail": f"{INCONSISTENT}; {CHANGED_OUTSIDE}; {STAYS}"})
            os.unlink(path)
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
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"], [NOTES] if os.path.exists(os.path.join(self.prefix, NOTES)) else [])

    def test_bin_changed_after_the_stop(self):
        w = self.worker(0)
        w.start_installed()
        plan = w.software_plan("software_update", "1.2.0", operation_id="op-update")
        points, _ = traced(w.software_args(plan, "1.2.0", name="update.json"))
        jobs = []
        for stop in STOPS:
            kill = stop
            if isinstance(stop, str):
                pattern, offset = LATE_STOPS[stop]
                found = next(i for i, (_, _, line) in enumerate(points)
                             if re.search(pattern.format(version=r"1\.2\.0"), line))
                kill = points[found + offset][:2]
            for change in ("tolo deleted", ".tolo.version deleted", "bin deleted", "bin deleted and made again",
                           "bin a link", "1.2.0 deleted", "1.2.0 a link", f"{NOTES} added"):
                if stop == "extracting" and change.startswith("1.2.0"):
                    continue  # no new tree stands yet
                jobs.append((stop, change, kill))
        self.spread(jobs, lambda w, job: w.bin_changed_once(*job))


# Other operations stopped part way, then the prefix changed: the operation,
# the version, what stands first besides 1.0.0 installed and exposed (its
# executable "damaged", which the install then repairs, or 1.2.0 installed and
# exposed "beside" it), where it stops (a pattern and offset on the traced
# calls) and the changes.
BIN_CHANGES = ("tolo deleted", "bin deleted", "bin deleted and made again", "bin a link", f"{NOTES} added")
PROMOTING = (LATE_STOPS["promoted"][0], 0)
# Admitted, its row written, before its first step is recorded (the ninth
# sync; the admission's own are the first six).
ADMITTED = (r"fsync\(", 8)
OTHERS = [
    ("software_remove", "1.0.0", None, ADMITTED, BIN_CHANGES),
    ("software_update", "1.2.0", None, ADMITTED, BIN_CHANGES),
    ("software_remove", "1.0.0", None, EARLY_STOPS["recorded"], BIN_CHANGES),
    ("software_remove", "1.0.0", None, EARLY_STOPS["quarantined"], BIN_CHANGES),
    ("software_remove", "1.0.0", "beside", EARLY_STOPS["quarantined"], BIN_CHANGES),
    ("software_install", "1.2.0", None, LATE_STOPS["extracting"], BIN_CHANGES),
    ("software_install", "1.2.0", None, LATE_STOPS["promoted"], BIN_CHANGES),
    ("software_install", "1.2.0", None, LATE_STOPS["switched"], BIN_CHANGES),
    ("software_update", "1.2.0", None, PROMOTING, ("bin deleted", "bin deleted and made again", "bin a link")),
    ("software_install", "1.0.0", "damaged", EARLY_STOPS["quarantined"],
     (".incoming a link", ".incoming deleted", "bin deleted", "bin deleted and made again", "bin a link")),
    ("software_install", "1.0.0", "damaged", EARLY_STOPS["promoted"], ("1.0.0 a link", "1.0.0 deleted") + BIN_CHANGES),
]


class StoppedOperationMeetsChangedPrefix(CancelledFirst):
    def start(self, before):
        self.start_installed()
        if before == "beside":
            self.install("1.2.0", "software_update", operation_id=self.new_id("op-update"))
        return DAMAGES["the executable edited"](self.prefix, "1.0.0") if before == "damaged" else {}

    def follow(self, args, plan, operation, version, outside):
        """Applies the same plan, following each refusal's way out as
        written, until it answers otherwise; gives the answer and the plan
        it answers for."""
        for _ in range(4):
            again = run(*args)
            self.assertEqual((again.code, again.err), (0, ""))
            answer = json.loads(again.out)
            if answer["state"] != "refused":
                return answer, plan
            detail = answer["detail"]
            link = re.fullmatch(f"{re.escape(INCONSISTENT)}; ({re.escape(self.prefix)}/[^ ]+) {LINK}; the operation "
                                "stays recorded: (.*), then apply the same plan again", detail)
            if link and link[2] == "put the directory it leads to back in its place (in place of the link)":
                os.unlink(link[1])
                os.rename(outside, link[1])
            elif link and link[2] == "move it out of the prefix":
                os.unlink(link[1])
                shutil.rmtree(outside)
            elif detail == f"{INCONSISTENT}; {CHANGED_OUTSIDE}; {STAYS}":
                os.unlink(os.path.join(self.prefix, NOTES))
            elif detail == (f"{INCONSISTENT}; the prefix changed outside this operation since its admission; "
                            "nothing is pending; plan and apply it again"):
                plan = self.software_plan(operation, version, operation_id=self.new_id("op-anew"))
                args = self.software_args(plan, version, name="anew.json",
                                          artifacts=[] if operation == "software_remove" else None)
            else:
                self.fail(detail)
        self.fail("no end")

    def changed_once(self, job, kills):
        """The operation, its plan made once per worker, killed where
        `kills` says, then the prefix changed, the cancel met first and each
        answer followed."""
        operation, version, before, stop, change = job
        key = (operation, version, before)
        outside = os.path.join(self.tmp, "outside")
        if os.path.isdir(outside):
            shutil.rmtree(outside)
        users = self.start(before)
        plans = self.__dict__.setdefault("plans", {})
        if key not in plans:
            plans[key] = self.software_plan(operation, version, operation_id=self.new_id("op"))
        plan = plans[key]
        args = self.software_args(plan, version, name=f"{operation}-{version}-{before}.json",
                                  artifacts=[] if operation == "software_remove" else None)
        killed = killed_run(args, *kills[key, stop])
        self.assertTrue(was_killed(killed), killed.stdout)
        name = change.split()[0]
        if name == ".incoming":
            name, = [n for n in os.listdir(self.prefix) if n.startswith(".incoming-tolo-")]
        path = os.path.join(self.prefix, name)
        if change.endswith("a link"):
            os.rename(path, outside)
            os.symlink(outside, path)
        elif name == "tolo":
            os.unlink(os.path.join(self.prefix, "bin", name))
        elif name == NOTES:
            with open(path, "w") as f:
                f.write("the user's\n")
        else:
            shutil.rmtree(path)
            if change.endswith("again"):
                os.mkdir(path)
        args, plan = self.cancel_first(args, plan, operation, version, outside)
        answer, plan = self.follow(args, plan, operation, version, outside)
        # Kept where the operation was taken back and planned anew.
        notes = [NOTES] if os.path.exists(os.path.join(self.prefix, NOTES)) else []
        if operation == "software_remove":
            self.assertEqual(answer, {"state": "verified", "recovered": [], "operation": operation,
                                      "command": COMMAND, "version": version, "removed": True,
                                      "plan_digest": plan["plan_digest"]})
            listed = run("software", "--prefix", self.prefix).out
            if before == "beside":
                self.assertEqual(store_rows(self.prefix, "SELECT version FROM records"),
                                 [{"version": "1.2.0"}])
                self.assertNotIn(version, os.listdir(self.prefix))
                # bin put back in place of its link, or never changed,
                # still exposes 1.2.0.
                mark = "* " if change in ("bin a link", f"{NOTES} added") else "  "
                self.assertTrue(listed.startswith(f"tolo under {self.prefix}:\n\n  {mark}1.2.0\n\n"),
                                listed)
            else:
                self.assertEqual(listed, f"No version of tolo is installed under {self.prefix}.\n")
        elif before == "damaged":
            self.assertEqual(answer, dict(self.expected_answer(plan, operation, version),
                                          set_aside=answer.get("set_aside")))
            self.assertEqual(set_aside_view(self.prefix, answer), users)
            self.assert_exposes("1.0.0", ["1.0.0"], [CONTROL, *notes])
        else:
            self.assertEqual(answer, self.expected_answer(plan, operation, version))
            self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"], notes)

    def test_changed_after_the_stop(self):
        # Each operation's sync calls counted once, in a worker of its own.
        traces, kills = {}, {}
        for operation, version, before, stop, _ in OTHERS:
            key = (operation, version, before)
            if key not in traces:
                w = self.worker(0)
                w.start(before)
                plan = w.software_plan(operation, version)
                traces[key] = traced(w.software_args(plan, version, artifacts=[] if operation == "software_remove"
                                                     else None))[0]
            pattern, offset = stop
            found = next(i for i, (_, _, line) in enumerate(traces[key])
                         if re.search(pattern.format(version=re.escape(version)), line))
            kills[key, stop] = traces[key][found + offset][:2]
        self.spread([(operation, version, before, stop, change)
                     for operation, version, before, stop, changes in OTHERS for change in changes],
                    lambda w, job: w.changed_once(job, kills))

if __name__ == "__main__":
    unittest.main()
