"""A symbolic link of the user's where the prefix keeps a directory: bin, a
version tree, or a name a stopped repair left (its quarantine, the
directory it sets aside into). Nothing follows it: the refusal names it and
what gets past it, nothing beyond it changes, and once it is moved out of
the prefix that way out, run as written, ends verified."""

import json
import os
import re
import shutil
import unittest

from apply_support import EXPIRES, RELEASE
from crash_support import killed_run, traced, was_killed
from prefix_support import opens_watched
from software_crash_support import SoftwareCrashTest
from software_foreign_names_test import INCONSISTENT, trees, view
from software_support import CONTROL, COMMAND, DAMAGES, STORE, installed_tree, set_aside_view, store_rows, view_below
from support import run

LINK = "is a symbolic link, not the directory this provider keeps there"
PENDING = "a software operation is pending; a new plan cannot recover or replace its recorded operation"

# Where a repair of 1.0.0 (its executable edited, and with "the command", a
# file of the user's at bin/tolo) is stopped: on the sync call right after
# the rename strace shows matching the pattern.
REPAIR_STOPS = {
    # The damaged tree at its quarantine's name, the new one not yet in place.
    "quarantined": r'rename\w*\(\d+, "[^"]*", \d+, "\.(replaced|removing)-tolo-',
    # The file at bin/tolo in the set-aside directory, the tree not yet.
    "command set aside": r'rename\w*\(\d+, "tolo", \d+, "tolo"',
    # The tree in the set-aside directory, the file at bin/tolo not yet.
    "tree set aside": r'rename\w*\(\d+, "\.removing-tolo-[^"]*", \d+, "1\.0\.0"',
}

# Stopped repairs and the name each leaves that is then replaced by a link:
# the operation, the damages, where it stops, the name below the prefix
# ("{quarantine}" and "{set_aside}" standing for the names the stopped run
# made), and which of the user's things the link's target then holds, by
# its first name below the set-aside directory ("1.0.0" the damaged tree,
# "bin" the file found at bin/tolo).
STOPPED = {
    "the quarantine of an install":
        ("software_install", ["the executable edited"], "quarantined", "{quarantine}", "1.0.0"),
    "the quarantine of a removal":
        ("software_remove", ["the executable edited"], "quarantined", "{quarantine}", "1.0.0"),
    "the set-aside directory of an install":
        ("software_install", ["the executable edited", "the command replaced by a file"], "command set aside",
         "{set_aside}", "bin"),
    "the set-aside directory of a removal":
        ("software_remove", ["the executable edited", "the command replaced by a file"], "tree set aside",
         "{set_aside}", "1.0.0"),
}


class PrefixLinks(SoftwareCrashTest):
    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)

    def link_away(self, rel):
        """Moves the directory at `rel` below the prefix out of it, and puts a
        link to it in its place; gives the link's path."""
        path = os.path.join(self.prefix, rel)
        target = os.path.join(self.outside, rel.replace("/", "_"))
        os.rename(path, target)
        os.symlink(target, path)
        self.outside_before = view(self.outside)
        return path

    def move_out(self, link):
        """The way out's first step: the link moved out of the prefix."""
        moved = os.path.join(self.tmp, "moved-link")
        text = os.readlink(link)
        os.rename(link, moved)
        self.assertEqual(os.readlink(moved), text)

    def prefix_state(self):
        return (trees(self.prefix), store_rows(self.prefix, "SELECT kind, version, payload FROM records"),
                store_rows(self.prefix, "SELECT id, active FROM operations"))

    def apply(self, operation, version, label, args=None):
        """Plans `operation` (unless `args` are given) and applies it; gives
        the arguments, the plan's answer and the apply's JSON answer."""
        plan = None
        if args is None:
            plan = self.software_plan(operation, version, operation_id=label)
            args = self.software_args(plan, version, name=f"{label}.json",
                                      artifacts=[] if operation == "software_remove" else None)
        result = run(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        return args, plan, json.loads(result.out)

    def removed(self, plan, removed=True):
        return {"state": "verified", "recovered": [], "operation": "software_remove", "command": COMMAND,
                "version": "1.0.0", "removed": removed, "plan_digest": plan["plan_digest"]}

    def refused(self, detail):
        return {"state": "refused", "rejected": True, "reason": "recovery_required", "detail": detail}

    def test_a_link_at_bin_or_a_version_tree(self):
        # (name linked, what meets it, how it ends once the link is moved
        # out: the exposed version and the installed ones, or None and the
        # installed ones for nothing exposed; a removal of 1.0.0 whose tree
        # is gone removes no tree but takes its receipt away)
        rows = [
            ("bin", "software_install", ("1.0.0", ["1.0.0", "1.2.0"])),
            ("bin", "software_update", ("1.2.0", ["1.0.0", "1.2.0"])),
            ("bin", "software_remove", (None, ["1.2.0"])),
            ("bin", "rollback", ("1.0.0", ["1.0.0", "1.2.0"])),
            ("bin", "cancel", (None, ["1.0.0", "1.2.0"])),
            ("1.0.0", "software_install", ("1.0.0", ["1.0.0", "1.2.0"])),
            ("1.0.0", "software_remove", ("1.2.0", ["1.2.0"])),
            ("1.0.0", "rollback", ("1.0.0", ["1.0.0", "1.2.0"])),
        ]
        for number, (name, command, ends) in enumerate(rows):
            with self.subTest(f"{name} a link, {command}"):
                self.clear_prefix()
                shutil.rmtree(self.outside)
                os.makedirs(self.outside)
                self.install("1.0.0", operation_id=f"install-{number}")
                self.install("1.2.0", "software_update", operation_id=f"update-{number}")
                link = self.link_away(name)
                before = self.prefix_state()
                version = "1.2.0" if command == "software_update" else "1.0.0"

                # The refusal names the link, and changes nothing.
                if command == "rollback":
                    refused = run("rollback", "--prefix", self.prefix, "--to", "1.0.0")
                    way_out = (f"run rollback --to 1.0.0 --prefix {self.prefix} again" if name == "bin" else
                               "software_install of 1.0.0 installs it again and exposes it")
                    self.assertEqual((refused.code, refused.out, refused.err), (
                        1, "", f"tolo-setup-system: recovery_required: {INCONSISTENT}; {link} {LINK}: move it out of "
                               f"the prefix, then {way_out}\n"))
                elif command == "cancel":
                    # A removal's plan cancelled before it was applied.
                    plan = self.software_plan("software_remove", version, operation_id=f"op-{number}")
                    cancel = self.software_args(plan, version, name=f"op-{number}.json", artifacts=[]) + ["--cancel"]
                    _, _, result = self.apply(None, None, None, args=cancel)
                    self.assertEqual(result, self.refused(
                        f"{INCONSISTENT}; {link} {LINK}; move it out of the prefix, then apply the same plan with "
                        "--cancel again"))
                else:
                    _, plan, result = self.apply(command, version, f"op-{number}")
                    if name == "bin":
                        self.assertEqual(plan["effects"][0], f"do none of this while {link} {LINK}: the apply "
                                                             "refuses until it is moved out of the prefix")
                    self.assertEqual(result, self.refused(
                        f"{INCONSISTENT}; {link} {LINK}; nothing is pending: move it out of the prefix, then plan and "
                        "apply it again"))
                self.assertEqual(self.prefix_state(), before)
                self.assertEqual(view(self.outside), self.outside_before)

                # The way out, as it says.
                self.move_out(link)
                if command == "rollback" and name == "bin":
                    back = run("rollback", "--prefix", self.prefix, "--to", "1.0.0")
                    self.assertEqual((back.code, back.err), (0, ""))
                    self.assertEqual(back.out, f"{self.prefix}/bin/tolo now runs 1.0.0.\n")
                elif command == "cancel":
                    _, _, result = self.apply(None, None, None, args=cancel)
                    self.assertEqual(result, {
                        "state": "cancelled", "operation": "software_remove", "operation_id": f"op-{number}",
                        "command": COMMAND, "version": version, "software_changed": False,
                        "expected_software_digest": plan["plan"]["expected_software_digest"],
                        "plan_digest": plan["plan_digest"]})
                else:
                    operation = "software_install" if command == "rollback" else command
                    _, plan, result = self.apply(operation, version, f"again-{number}")
                    expected = (self.removed(plan, removed=name == "bin") if operation == "software_remove" else
                                self.expected_answer(plan, operation, version))
                    self.assertEqual(result, expected)
                self.assertEqual(view(self.outside), self.outside_before)
                if ends[0] is None:
                    # Nothing exposed: launch names the rollback to each
                    # version still installed.
                    rollbacks = " or ".join(f"rollback --to {v} --prefix {self.prefix}" for v in ends[1])
                    exposes = "that installed version" if len(ends[1]) > 1 else f"the installed {ends[1][0]}"
                    self.assertEqual(json.loads(self.launch_output().out)["detail"],
                                     f"tolo is not exposed under {self.prefix}: No such file or directory; "
                                     f"{rollbacks} exposes {exposes}")
                else:
                    self.assert_exposes(*ends)

    def test_nothing_is_opened_through_a_link_at_bin(self):
        # bin moved outside and a link left in its place: each command names
        # the link and opens nothing in the directory it leads to.
        self.install("1.0.0", operation_id="install")
        self.install("1.2.0", "software_update", operation_id="update")
        link = self.link_away("bin")
        both = f"rollback --to 1.0.0 --prefix {self.prefix} or rollback --to 1.2.0 --prefix {self.prefix}"
        plan_args = ["plan-operation", "--target", self.target, "--json", "--provider-release-digest", RELEASE,
                     "--expires-at", EXPIRES, "--prefix", self.prefix, "--operation-id", "op"]
        rows = [
            (["software", "--prefix", self.prefix],
             f"Nothing is exposed: {link} {LINK}, and nothing is read through it; move it out of the prefix, then "
             f"rollback --to <version> --prefix {self.prefix} exposes an installed version."),
            (["launch", "--target", self.target, "--json", "--prefix", self.prefix, "--", "hello"],
             f"Nothing has been started. {link} {LINK}: move it out of the prefix, then {both} exposes that "
             "installed version."),
            (["rollback", "--to", "1.0.0", "--prefix", self.prefix],
             f"{link} {LINK}: move it out of the prefix, then run rollback --to 1.0.0 --prefix {self.prefix} again"),
            (plan_args + ["--operation", "software_install", "--software-version", "1.0.0"],
             f"do none of this while {link} {LINK}: the apply refuses until it is moved out of the prefix"),
            (plan_args + ["--operation", "software_remove", "--software-version", "1.2.0"],
             f"do none of this while {link} {LINK}: the apply refuses until it is moved out of the prefix"),
        ]
        outside = os.readlink(link)
        for args, named in rows:
            with self.subTest(args[0]):
                with opens_watched(outside) as opened:
                    result = run(*args)
                self.assertEqual(opened, [])
                self.assertIn(named, result.out + result.err)
        self.assertEqual(view(self.outside), self.outside_before)

        # With the store gone no receipt names a version to expose, yet
        # launch still names the link where it stands, and its way out runs.
        shutil.rmtree(os.path.join(self.prefix, STORE))
        launch = rows[1][0]
        manifest = os.path.join(self.prefix, "bin", f".{COMMAND}.manifest.json")
        self.assertEqual(json.loads(run(*launch).out)["detail"],
                         f"{manifest} exists and could not be read; the installed chain is unresolved. Nothing has "
                         f"been started. {link} {LINK}: move it out of the prefix.")
        os.unlink(link)
        self.assertEqual(json.loads(run(*launch).out)["detail"],
                         f"{COMMAND} is not installed under {self.prefix}: No such file or directory; run "
                         "software_install first")
        self.assertEqual(view(self.outside), self.outside_before)

    def stop_repair(self, label):
        """The state `label` of STOPPED: 1.0.0 installed and damaged, its
        repair planned and killed where STOPPED says; gives the repair's
        arguments and plan, and the user's bytes it found."""
        operation, damages, stop, _, _ = STOPPED[label]

        def damaged():
            self.start_installed()
            users = {}
            for damage in damages:
                users.update(DAMAGES[damage](self.prefix, "1.0.0"))
            return users

        damaged()
        plan = self.software_plan(operation, "1.0.0", operation_id="op-repair")
        args = self.software_args(plan, "1.0.0", name="repair.json",
                                  artifacts=[] if operation == "software_remove" else None)
        points, _ = traced(args)
        moved = next(i for i, (_, _, line) in enumerate(points) if re.search(REPAIR_STOPS[stop], line))
        users = damaged()
        self.assertTrue(was_killed(killed_run(args, *points[moved + 1][:2])))
        return args, plan, users

    def test_a_link_left_where_a_stopped_repair_works(self):
        for label, (operation, _, _, placement, taken) in STOPPED.items():
            with self.subTest(label):
                shutil.rmtree(self.outside)
                os.makedirs(self.outside)
                args, plan, users = self.stop_repair(label)
                quarantine = [n for n in os.listdir(self.prefix) if n.startswith((".replaced-", ".removing-"))]
                set_aside = os.path.join(CONTROL, "set-aside")
                if os.path.isdir(os.path.join(self.prefix, set_aside)):
                    set_aside = os.path.join(set_aside, *os.listdir(os.path.join(self.prefix, set_aside)))
                rel = placement.format(quarantine=(quarantine or [None])[0], set_aside=set_aside)
                link = self.link_away(rel)

                # The same plan carries the operation on as far as the link
                # (an install's switch, before the tree it replaced is set
                # aside); it, every new plan and a rollback name the link and
                # what finishes the operation. Nothing beyond it changes.
                _, _, result = self.apply(operation, "1.0.0", "op-repair", args=args)
                self.assertEqual(result, self.refused(
                    f"{INCONSISTENT}; {link} {LINK}; the operation stays recorded: move it out of the prefix, then "
                    "apply the same plan again"))
                before = self.prefix_state()
                pending = f"{PENDING}; {link} {LINK}: move it out of the prefix, then apply the plan of operation " \
                          "op-repair again"
                for number, (other, version) in enumerate((("software_install", "1.2.0"),
                                                           ("software_remove", "1.0.0"))):
                    _, _, result = self.apply(other, version, f"op-new-{number}")
                    self.assertEqual(result, self.refused(pending))
                refused = run("rollback", "--prefix", self.prefix, "--to", "1.0.0")
                self.assertEqual((refused.code, refused.out, refused.err),
                                 (1, "", f"tolo-setup-system: recovery_required: {pending}\n"))
                self.assertEqual(self.prefix_state(), before)
                self.assertEqual(view(self.outside), self.outside_before)

                # Moved out, the same plan finishes: what the link's target
                # holds stays there as it was, what the run had still to set
                # aside is set aside.
                target = os.readlink(link)
                self.move_out(link)
                _, _, result = self.apply(operation, "1.0.0", "op-repair", args=args)
                rest = {p: v for p, v in users.items() if p.split("/")[0] != taken}
                expected = (self.removed(plan) if operation == "software_remove" else
                            self.expected_answer(plan, operation, "1.0.0"))
                if rest:
                    expected["set_aside"] = result.get("set_aside")
                self.assertEqual(result, expected)
                self.assertEqual(set_aside_view(self.prefix, result), rest)
                # The target is the damaged tree itself, or the set-aside
                # directory holding it or the file.
                whole = rel != set_aside
                held = {(f"{taken}/{p}" if whole else p): v for p, v in installed_tree(target).items()}
                self.assertEqual(held, {p: v for p, v in users.items()
                                        if p.split("/")[0] == taken and not (whole and p == taken)})
                self.assertEqual(view(self.outside), self.outside_before)
                if operation == "software_install":
                    self.assert_exposes("1.0.0", ["1.0.0"], [CONTROL] if rest else [])
                else:
                    self.assertEqual(json.loads(self.launch_output().out)["detail"],
                                     f"tolo is not installed under {self.prefix}: No such file or directory; "
                                     "run software_install first")

    def test_a_link_at_what_a_stopped_repair_set_aside_is_left_alone(self):
        # The tree a stopped removal set aside, replaced by a link: nothing
        # of the operation opens it again, so the same plan finishes around
        # it, and neither the link nor what it leads to changes.
        args, plan, users = self.stop_repair("the set-aside directory of a removal")
        set_aside = os.path.join(self.prefix, CONTROL, "set-aside")
        link = self.link_away(os.path.join(CONTROL, "set-aside", *os.listdir(set_aside), "1.0.0"))
        text = os.readlink(link)
        _, _, result = self.apply("software_remove", "1.0.0", "op-repair", args=args)
        self.assertEqual(result, dict(self.removed(plan), set_aside=os.path.dirname(link)))
        self.assertEqual(os.readlink(link), text)
        self.assertEqual(view(self.outside), self.outside_before)
        self.assertEqual(view_below(os.path.dirname(link), "bin"), {p: v for p, v in users.items() if p[:3] == "bin"})


if __name__ == "__main__":
    unittest.main()
