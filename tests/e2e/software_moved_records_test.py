"""A prefix whose records no longer sit where they were written: the prefix
copied back into place, its store reached through a link, and a stopped
operation met by --cancel, or by its store moved away. Each refusal names
what differs and a way out; followed as written, it ends with launch
running a verified version."""

import json
import os
import re
import shutil
import subprocess
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import LATE_STOPS, STOPS, SoftwareCrashTest
from software_support import COMMAND, INCONSISTENT, STORE
from support import run

LINK = "is a symbolic link, not the directory this provider keeps there"


class MovedRecords(SoftwareCrashTest):
    def refused(self, detail):
        return {"state": "refused", "rejected": True, "reason": "recovery_required", "detail": detail}

    def apply(self, operation, version, label, extra=()):
        plan = self.software_plan(operation, version, operation_id=label)
        args = self.software_args(plan, version, name=f"{label}.json",
                                  artifacts=[] if operation == "software_remove" else None)
        result = run(*args, *extra)
        self.assertEqual((result.code, result.err), (0, ""))
        return plan, json.loads(result.out)

    def test_a_prefix_copied_back_into_place(self):
        self.install("1.0.0", operation_id="op-install")
        self.install("1.2.0", "software_update", operation_id="op-update")
        copy = self.prefix + "-copy"
        subprocess.run(["cp", "-a", self.prefix, copy], check=True)
        shutil.rmtree(self.prefix)
        os.rename(copy, self.prefix)
        detail = (f"{INCONSISTENT}; {self.prefix} is not the directory its records were written for: its directory "
                  "identity differs, so it was moved or copied into place, and its records cannot be carried over to "
                  f"it; install into a new prefix, or delete {self.prefix} and plan and apply software_install again")
        refused = run("rollback", "--prefix", self.prefix, "--to", "1.0.0")
        self.assertEqual((refused.code, refused.out, refused.err), (1, "", f"tolo-setup-system: recovery_required: "
                                                                           f"{detail}\n"))
        for number, (operation, version) in enumerate((("software_install", "1.0.0"), ("software_update", "1.2.0"),
                                                       ("software_remove", "1.0.0"))):
            with self.subTest(operation):
                self.assertEqual(self.apply(operation, version, f"op-{number}")[1], self.refused(detail))
        self.assert_launches("1.2.0")

        # The way out, as written.
        shutil.rmtree(self.prefix)
        plan, result = self.apply("software_install", "1.0.0", "op-anew")
        self.assertEqual(result, self.expected_answer(plan, "software_install", "1.0.0"))
        self.assert_exposes("1.0.0", ["1.0.0"])

    def test_the_store_reached_through_a_link(self):
        self.install("1.0.0", operation_id="op-install")
        # (operation, version, applied with --cancel), planned before the link
        rows = [("software_update", "1.2.0", False), ("software_remove", "1.0.0", False),
                ("software_remove", "1.0.0", True)]
        applies = []
        for number, (operation, version, cancel) in enumerate(rows):
            plan = self.software_plan(operation, version, operation_id=f"op-{number}")
            args = self.software_args(plan, version, name=f"op-{number}.json",
                                      artifacts=[] if cancel or operation == "software_remove" else None)
            applies.append((plan, args + ["--cancel"] if cancel else args))
        store = os.path.join(self.prefix, STORE)
        outside = os.path.join(self.tmp, "outside-store")
        os.rename(store, outside)
        os.symlink(outside, store)
        detail = (f"{INCONSISTENT}; {store} {LINK}, and this prefix's records are kept in that directory: move the "
                  "directory it leads to back into its place (in place of the link), then run the same command again")
        refused = run("rollback", "--prefix", self.prefix, "--to", "1.0.0")
        self.assertEqual((refused.code, refused.err), (1, f"tolo-setup-system: recovery_required: {detail}\n"))
        for (operation, _, cancel), (_, args) in zip(rows, applies):
            with self.subTest(operation, cancel=cancel):
                result = run(*args)
                self.assertEqual((result.code, result.err), (0, ""))
                self.assertEqual(json.loads(result.out), self.refused(detail))
        self.assertEqual(os.readlink(store), outside)

        # The way out, as written: the same update then goes through.
        os.unlink(store)
        os.rename(outside, store)
        plan, args = applies[0]
        result = run(*args)
        self.assertEqual(json.loads(result.out), self.expected_answer(plan, "software_update", "1.2.0"))
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])

    def stop(self, operation, stop):
        """1.0.0 installed, then `operation` (an update to 1.2.0 or a removal
        of 1.0.0) killed at the stop named in LATE_STOPS or STOPS; gives its
        arguments and plan."""
        version = "1.2.0" if operation == "software_update" else "1.0.0"
        pattern, offset = LATE_STOPS[stop] if operation == "software_update" else STOPS[stop]
        self.start_installed()
        plan = self.software_plan(operation, version, operation_id="op-stopped")
        args = self.software_args(plan, version, name="stopped.json",
                                  artifacts=[] if operation == "software_remove" else None)
        points, _ = traced(args)
        found = next(i for i, (_, _, line) in enumerate(points)
                     if re.search(pattern.format(version=re.escape(version)), line))
        self.start_installed()
        self.assertTrue(was_killed(killed_run(args, *points[found + offset][:2])))
        return args, plan

    def finish(self, args, plan, operation):
        """The same plan applied again: it ends verified."""
        result = run(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        if operation == "software_update":
            self.assertEqual(json.loads(result.out), self.expected_answer(plan, operation, "1.2.0"))
            self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])
            return
        self.assertEqual(json.loads(result.out), {
            "state": "verified", "recovered": [], "operation": operation, "command": COMMAND, "version": "1.0.0",
            "removed": True, "plan_digest": plan["plan_digest"]})
        self.assertEqual(json.loads(self.launch_output().out)["detail"],
                         f"tolo is not installed under {self.prefix}: No such file or directory; "
                         "run software_install first")

    def test_cancel_of_a_started_operation(self):
        # (operation, where it stopped, the name replaced by a link after
        # the stop, if any)
        rows = [
            ("software_update", "extracting", None),
            ("software_update", "promoted", None),
            ("software_update", "switched", None),
            ("software_remove", "quarantined", None),
            ("software_remove", "quarantined", "quarantine"),
        ]
        for operation, stop, linked in rows:
            with self.subTest(operation=operation, stop=stop, linked=linked):
                args, plan = self.stop(operation, stop)
                # A stage left standing is taken away by the same apply,
                # which then runs the update again.
                way = (", or takes back what it made, leaving nothing pending, where a change made to "
                       f"{self.prefix} since its admission stands in its way") if stop == "extracting" else ""
                if linked:
                    name, = [n for n in os.listdir(self.prefix) if n.startswith(".removing-")]
                    link = os.path.join(self.prefix, name)
                    os.rename(link, os.path.join(self.tmp, "outside-tree"))
                    os.symlink(os.path.join(self.tmp, "outside-tree"), link)
                    way += f"; {link} {LINK}: move it out of the prefix first"
                cancelled = run(*self.cancel_args(args))
                self.assertEqual((cancelled.code, cancelled.err), (0, ""))
                self.assertEqual(json.loads(cancelled.out), self.refused(
                    f"{INCONSISTENT}; {operation} op-stopped has already changed {self.prefix}, so it can no longer "
                    f"be cancelled: applying the same plan again finishes it{way}"))
                if linked:
                    os.rename(link, os.path.join(self.tmp, "moved-link"))
                self.finish(args, plan, operation)
                shutil.rmtree(os.path.join(self.tmp, "outside-tree"), ignore_errors=True)
                if os.path.lexists(os.path.join(self.tmp, "moved-link")):
                    os.unlink(os.path.join(self.tmp, "moved-link"))

    def test_cancel_with_the_store_moved_away(self):
        # An operation stopped part way, then the store moved out of the
        # prefix: nothing records what the operation left (a removal's
        # quarantine, an update's promoted tree, bin switched or half
        # switched to it), and a cancellation would leave it behind.
        # (operation, where it stopped, what it left, whether that was then
        # moved out of the prefix and a link left in its place, whether the
        # store moved away was then deleted)
        rows = [
            ("software_remove", "quarantined", ".removing-", False, False),
            ("software_remove", "quarantined", ".removing-", True, False),
            ("software_update", "promoted", "1.2.0", False, False),
            ("software_update", "switched", "1.2.0", False, False),
            ("software_remove", "quarantined", ".removing-", False, True),
            ("software_update", "switched", "1.2.0", False, True),
        ]
        for operation, stop, left, linked, deleted in rows:
            with self.subTest(operation=operation, stop=stop, linked=linked, deleted=deleted):
                args, plan = self.stop(operation, stop)
                store = os.path.join(self.prefix, STORE)
                outside = os.path.join(self.tmp, "outside-store")
                os.rename(store, outside)
                name, = [n for n in os.listdir(self.prefix) if n.startswith(left)]
                way = ""
                if linked:
                    link = os.path.join(self.prefix, name)
                    os.rename(link, os.path.join(self.tmp, "outside-tree"))
                    os.symlink(os.path.join(self.tmp, "outside-tree"), link)
                    way = f"; {link} {LINK}: move it out of the prefix first"
                version = "1.2.0" if operation == "software_update" else "1.0.0"
                if deleted:
                    shutil.rmtree(outside)
                cancelled = run(*self.cancel_args(args))
                self.assertEqual(json.loads(cancelled.out), self.refused(
                    f"{INCONSISTENT}; {os.path.join(self.prefix, name)} was left by a software operation that "
                    f"{self.prefix} records nothing of, so nothing was cancelled: put the store directory it was "
                    f"recorded in back at {store} (in place of what stands there now), then apply the same plan with "
                    "--cancel again; if that directory is gone, nothing can take the operation back: "
                    f"software_install of {version} installs {version} again over what stands and exposes it"))
                self.assertIn(name, os.listdir(self.prefix))
                if deleted:
                    self.follow_with_the_store_gone(operation, name)
                    continue

                # The refusal made nothing: the way out, as written, then
                # what that cancellation answers.
                self.assertFalse(os.path.lexists(store))
                os.rename(outside, store)
                cancelled = run(*self.cancel_args(args))
                self.assertEqual(json.loads(cancelled.out), self.refused(
                    f"{INCONSISTENT}; {operation} op-stopped has already changed {self.prefix}, so it can no longer "
                    f"be cancelled: applying the same plan again finishes it{way}"))
                if linked:
                    os.unlink(link)
                    shutil.rmtree(os.path.join(self.tmp, "outside-tree"))
                self.finish(args, plan, operation)

    def follow_with_the_store_gone(self, operation, left):
        """The records gone with the store: the cancel's other way out,
        followed as written, and rollback naming its own for the trees no
        receipt names any more. Each ends exposing a version whose tree
        matches the receipt its install wrote again."""
        def no_receipt(version):
            refused = run("rollback", "--prefix", self.prefix, "--to", version)
            self.assertEqual((refused.code, refused.out, refused.err), (1, "", (
                f"tolo-setup-system: recovery_required: {INCONSISTENT}; {os.path.join(self.prefix, version)} has no "
                f"receipt in the records of {self.prefix}, and rollback exposes only a version it can check against "
                f"its receipt: software_install of {version} installs it again and exposes it\n")))

        if operation == "software_update":
            no_receipt("1.0.0")
            plan, result = self.apply("software_install", "1.2.0", "op-gone-1")
            self.assertEqual(result, self.expected_answer(plan, "software_install", "1.2.0"))
            no_receipt("1.0.0")
            plan, result = self.apply("software_remove", "1.0.0", "op-gone-remove")
            tree = os.path.join(self.prefix, "1.0.0")
            # The plan promises nothing its apply refuses.
            self.assertEqual(plan["effects"], [
                f"do none of this: {tree} has no receipt in the records of {self.prefix}, so the apply refuses; "
                "software_install of 1.0.0 installs it again and exposes it, and a software_remove planned after "
                "that removes it"])
            self.assertEqual(result, self.refused(
                "software version has no installation receipt; reinstall its exact artifact to adopt unchanged legacy "
                f"bytes; {tree} has no receipt in the records of {self.prefix}: software_install of 1.0.0 installs it "
                "again and exposes it, and a software_remove planned after that removes it"))
            plan, result = self.apply("software_install", "1.0.0", "op-gone-2")
            self.assertEqual(result, self.expected_answer(plan, "software_install", "1.0.0"))
            self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])
            # Installed again, the version is removed by a new plan.
            plan, result = self.apply("software_remove", "1.0.0", "op-gone-removed")
            self.assertEqual(result, {"state": "verified", "recovered": [], "operation": "software_remove",
                                      "command": COMMAND, "version": "1.0.0", "removed": True,
                                      "plan_digest": plan["plan_digest"]})
            return
        plan, result = self.apply("software_install", "1.0.0", "op-gone-1")
        self.assertEqual(result, self.expected_answer(plan, "software_install", "1.0.0"))
        # What the removal had set aside stays: nothing records it any more.
        self.assert_exposes("1.0.0", ["1.0.0"], [left])


if __name__ == "__main__":
    unittest.main()
