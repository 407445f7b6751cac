"""What a refused launch names as the repair of the exposure, run exactly as
the answer writes it: a rollback when bin holds nothing and a version is
installed, the install of the version bin names when something of the
exposure is left or in the way; then launch starts that version."""

import hashlib
import json
import os
import re
import shutil
import unittest

from apply_support import EXPIRES, RELEASE
from crash_support import killed_run, was_killed
from prefix_support import point_command_at
from software_support import INCONSISTENT, SoftwareTest, archive, program_bytes, store_rows
from support import run

MANIFEST = "bin/.tolo.manifest.json"
UNRESOLVED = "the installed chain is unresolved. Nothing has been started."
ROLLBACK = re.compile(r"rollback --to \S+ --prefix \S+")
INSTALL = re.compile(r"(plan-operation .*) \(with the caller's --provider-release-digest, --operation-id and "
                     r"--expires-at\), then apply-operation with that plan and the archive it names")


def unlink(rel):
    def damage(test):
        os.unlink(os.path.join(test.prefix, rel))
    return damage


def directory_at_command(test):
    os.unlink(os.path.join(test.prefix, "bin/tolo"))
    os.mkdir(os.path.join(test.prefix, "bin/tolo"))


def manifest_of_schema_2(test):
    path = os.path.join(test.prefix, MANIFEST)
    with open(path, "rb") as f:
        data = f.read().replace(b'"schema_version":1', b'"schema_version":2')
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)


def manifest_beyond_its_bound(test):
    path = os.path.join(test.prefix, MANIFEST)
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(b" " * 16385)


def remove_exposed(test):
    answer = test.software_plan("software_remove", "1.2.0", operation_id="op-rm")
    result = run(*test.software_args(answer, "1.2.0", name="op-rm.json", artifacts=[]))
    test.assertEqual(json.loads(result.out)["state"], "verified")


def executable_mode(mode):
    def damage(test):
        os.chmod(os.path.join(test.prefix, "1.2.0/tolo/tolo"), mode)
    return damage


def edit_executable(test):
    with open(os.path.join(test.prefix, "1.2.0/tolo/tolo"), "ab") as f:
        f.write(b"echo edited\n")


def command_replaced(data):
    """bin/tolo a regular file of `data`."""
    def damage(test):
        command = os.path.join(test.prefix, "bin/tolo")
        os.unlink(command)
        with open(command, "wb") as f:
            f.write(data)
        os.chmod(command, 0o755)
    return damage


def command_names(version):
    def damage(test):
        point_command_at(test.prefix, version)
    return damage


def take_bin(test):
    shutil.rmtree(os.path.join(test.prefix, "bin"))


def digest(version):
    return "sha256:" + hashlib.sha256(program_bytes(version)).hexdigest()


def edited_digest(version):
    return "sha256:" + hashlib.sha256(program_bytes(version) + b"echo edited\n").hexdigest()


class LaunchRepairTest(SoftwareTest):
    def install_both(self):
        """1.0.0 and then 1.2.0 installed under a new prefix."""
        self.install("1.0.0")
        self.install("1.2.0", "software_update", operation_id="op-2")

    def install_text(self, version):
        return (f"plan-operation --target {self.target} --prefix {self.prefix} --json --operation software_install "
                f"--software-version {version} (with the caller's --provider-release-digest, --operation-id and "
                f"--expires-at), then apply-operation with that plan and the archive it names, installs {version} "
                "again and exposes it, setting aside what it finds changed")

    def refused_launch(self):
        result = self.launch_output("hello")
        self.assertEqual((result.code, result.err), (0, ""))
        answer = json.loads(result.out)
        self.assertEqual((answer["state"], answer["reason"]), ("refused", "provider_unavailable"))
        return answer["detail"]

    def run_named_install(self, detail, operation_id):
        """The plan-operation the answer names, with the three values that are
        the caller's, then apply-operation with that plan and its archive."""
        named = INSTALL.search(detail).group(1).split(" ")
        planned = run(*named, "--provider-release-digest", RELEASE, "--operation-id", operation_id,
                      "--expires-at", EXPIRES)
        self.assertEqual((planned.code, planned.err), (0, ""))
        answer = json.loads(planned.out)
        self.assertEqual(answer["state"], "planned", answer)
        version = named[named.index("--software-version") + 1]
        applied = run(*self.software_args(answer, version, name=operation_id + ".json",
                                          artifacts=[archive(version)]))
        self.assertEqual((applied.code, applied.err), (0, ""))
        self.assertEqual(json.loads(applied.out)["state"], "verified")
        return version

    def test_each_refusal_names_what_repairs_it(self):
        # One prefix throughout: each repair leaves it whole for the next row.
        self.install_both()
        p = self.prefix
        install = self.install_text("1.2.0")
        cases = [
            # (what befell the prefix, the answer of launch, the version the way out then exposes)
            ("the manifest deleted", unlink(MANIFEST),
             f"{p}/{MANIFEST} is missing; {UNRESOLVED} {install}.", "1.2.0"),
            ("a manifest of another schema", manifest_of_schema_2,
             f"{p}/{MANIFEST} names schema 2, which this build does not verify; {UNRESOLVED} {install}.", "1.2.0"),
            ("a directory at bin/tolo", directory_at_command, f"{p}/bin/tolo is not a regular file; {install}",
             "1.2.0"),
            ("the executable not executable", executable_mode(0o644),
             f"{p}/bin/tolo exists but this host cannot execute it; {install}", "1.2.0"),
            ("the executable edited", edit_executable,
             f"1.2.0/tolo/tolo is not the 1.2.0 this provider installed: recorded {digest('1.2.0')}, found "
             f"{edited_digest('1.2.0')}. Nothing has been started. {install}.", "1.2.0"),
            ("bin/tolo a file of the user's", command_replaced(b"#!/bin/sh\necho mine\n"),
             f"{p}/bin/tolo is not the payload recorded at {p}/1.2.0/tolo/tolo; nothing has been started; {install}",
             "1.2.0"),
            ("bin/tolo naming the other version's file", command_names("1.0.0"),
             f"{p}/bin/tolo no longer names {p}/1.2.0/tolo/tolo; nothing has been started; {install}", "1.2.0"),
            ("the command deleted", unlink("bin/tolo"),
             f"tolo is not exposed under {p}: No such file or directory; {install}", "1.2.0"),
            ("bin taken away", take_bin,
             f"tolo is not exposed under {p}: No such file or directory; rollback --to 1.0.0 --prefix {p} or "
             f"rollback --to 1.2.0 --prefix {p} exposes that installed version", "1.2.0"),
            ("the exposed 1.2.0 removed", remove_exposed,
             f"tolo is not exposed under {p}: No such file or directory; rollback --to 1.0.0 --prefix {p} exposes "
             "the installed 1.0.0", "1.0.0"),
        ]
        for number, (name, damage, detail, started) in enumerate(cases):
            with self.subTest(name):
                damage(self)
                self.assertEqual(self.refused_launch(), detail)
                rollbacks = ROLLBACK.findall(detail)
                if rollbacks:
                    (named,) = [command for command in rollbacks if f" --to {started} " in command]
                    rolled = run(*named.split(" "))
                    self.assertEqual((rolled.code, rolled.out, rolled.err),
                                     (0, f"{p}/bin/tolo now runs {started}.\n", ""))
                else:
                    self.assertEqual(self.run_named_install(detail, f"op-repair-{number}"), started)
                result = self.launch_output("hello")
                self.assertEqual((result.code, result.err), (0, ""))
                self.assertEqual(result.out, f"tolo {started}\nTOLO_CODING_AGENT_DIR={self.target}\n"
                                             "argument: hello\n")

    def test_nothing_is_named_that_would_refuse(self):
        """A manifest beyond its bound, which an install cannot set aside,
        and a prefix this provider never installed into (no store) keep the
        answer's own text."""
        self.install_both()
        manifest_beyond_its_bound(self)
        self.assertEqual(self.refused_launch(), f"{self.prefix}/{MANIFEST} exists and could not be read; {UNRESOLVED}")
        # The trees alone, as if laid out by hand: no receipt to roll back to.
        shutil.rmtree(os.path.join(self.prefix, ".olvent-software"))
        shutil.rmtree(os.path.join(self.prefix, "bin"))
        self.assertEqual(self.refused_launch(),
                         f"tolo is not installed under {self.prefix}: No such file or directory; run software_install "
                         "first")
        self.assertEqual(sorted(os.listdir(self.prefix)), ["1.0.0", "1.2.0"])

    def test_a_pending_operation_names_its_own_way_out(self):
        """An update or install killed part way: software, a rollback and a
        refused launch name the operation and the same apply of its plan (or
        its cancel while it has changed nothing), never a rollback that would
        be refused; a launch of what bin still exposes as installed starts it
        and names nothing; the way out named, run, ends it."""
        p = self.prefix
        cases = [
            # (label, versions installed before, operation, version, kill, what the way out is, exposed after)
            ("an update stopped with bin/tolo switched", ["1.0.0"], "software_update", "1.2.0", ("renameat", 3),
             "apply", "1.2.0"),
            ("an update stopped at its second rename", ["1.0.0"], "software_update", "1.2.0", ("renameat", 2),
             "apply", "1.2.0"),
            ("an update stopped before its first change", ["1.0.0"], "software_update", "1.2.0", ("fsync", 7),
             "cancel", "1.0.0"),
            ("an install stopped before its bin", [], "software_install", "1.0.0", ("renameat", 1), "apply", "1.0.0"),
        ]
        for number, (label, before, operation, version, (call, when), way, after) in enumerate(cases):
            with self.subTest(label):
                self.prefix = p = os.path.join(self.tmp, f"prefix-{number}")
                for installed in before:
                    self.install(installed, operation_id=f"before-{number}")
                plan = self.software_plan(operation, version, operation_id=f"op-{number}")
                args = self.software_args(plan, version, name=f"op-{number}.json")
                self.assertTrue(was_killed(killed_run(args, call, when)))
                cancel = (", or the same apply-operation with --cancel added and no --software-artifact cancels it, "
                          "as it has made no change yet") if way == "cancel" else ""
                pending = (f"{operation} of tolo {version} under {p} (operation op-{number}, plan digest "
                           f"{plan['plan_digest']}) has not finished: apply-operation with that plan again finishes "
                           f"it{cancel}; only that plan does, for the operation's row keeps its identifier and digest "
                           "but not the plan, and a plan made anew, under the same identifier too, carries another "
                           "digest")
                refused = run("rollback", "--to", (before or [version])[0], "--prefix", p)
                self.assertEqual((refused.code, refused.out, refused.err), (
                    1, "", "tolo-setup-system: recovery_required: a software operation is pending; a new plan cannot "
                           f"recover or replace its recorded operation; {pending}\n"))
                report = run("software", "--prefix", p)
                listed = sorted(n for n in os.listdir(p) if n[0].isdigit())
                leads_to = os.path.basename(os.path.dirname(os.path.dirname(os.readlink(os.path.join(p, "bin/tolo"))))) \
                    if os.path.islink(os.path.join(p, "bin/tolo")) else None
                # What the command leads to is read from the link; it runs
                # only where the manifest beside it names the same version.
                version_file = os.path.join(p, "bin", ".tolo.version")
                names = open(version_file).read().strip() if os.path.exists(version_file) else None
                runs = leads_to if leads_to == names else None
                lines = [f"tolo under {p}:", ""] + ["  " + ("* " if v == runs else "  ") + v for v in listed] + [""]
                if runs:
                    lines.append(f"  {p}/bin/tolo runs {runs}")
                elif leads_to:
                    lines.append(f"  Nothing is exposed: {p}/bin/tolo leads to {leads_to} while the rest of bin names "
                                 f"{names}, and launch would not run it as installed.")
                else:
                    lines.append(f"  Nothing is exposed: {p}/bin/tolo names no installed version.")
                if not listed:
                    lines = [f"No version of tolo is installed under {p}."]
                self.assertEqual((report.code, report.err, report.out),
                                 (0, "", "\n".join(lines + ["", f"  Not finished: {pending}", ""])))
                # A plan made anew under the same identifier is not the
                # operation's own: refused, naming the one that is.
                anew = self.software_plan(operation, version, operation_id=f"op-{number}",
                                          expires="2031-01-01T00:00:00.000Z")
                refused = run(*self.software_args(anew, version, name=f"anew-{number}.json"))
                self.assertEqual(json.loads(refused.out)["detail"], f"{INCONSISTENT}; {pending}")
                launched = self.launch_output("hello")
                if runs != (before or [None])[0]:
                    detail = json.loads(launched.out)["detail"]
                    self.assertTrue(detail.endswith(f"; {pending}"), detail)
                elif runs:
                    # Launch opens no store: what bin exposes as installed
                    # starts, and the output is the program's own.
                    self.assertEqual((launched.code, launched.err, launched.out),
                                     (0, "", f"tolo {runs}\nTOLO_CODING_AGENT_DIR={self.target}\nargument: hello\n"))

                if way == "cancel":
                    ended = run(*self.apply_args(plan, "--prefix", p, "--cancel", name=f"op-{number}.json"))
                    self.assertEqual(json.loads(ended.out)["state"], "cancelled")
                else:
                    ended = run(*args)
                    self.assertEqual(json.loads(ended.out)["state"], "verified", ended.out)
                self.assertEqual(store_rows(p, "SELECT count(*) AS n FROM operations WHERE active=1"), [{"n": 0}])
                self.assert_members(after)
                self.assert_launches(after)


if __name__ == "__main__":
    unittest.main()
