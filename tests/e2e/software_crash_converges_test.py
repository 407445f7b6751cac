"""A software operation stopped part way, then the prefix changed by hand the
way a user does, and each answer followed exactly as printed: every road
ends within a few steps with the operation finished (launch running a
verified version, or the removed version gone), no answer is the bare
catch-all, and each file of the user's stands where it was put or in the
set-aside directory an answer names."""

import json
import os
import re
import shutil
import unittest

from crash_support import killed_run, traced, was_killed
from software_crash_support import LATE_STOPS, STOPS, SoftwareCrashTest
from software_support import COMMAND, INCONSISTENT, MEMBER, STORE
from support import run

MINE = b"#!/bin/sh\necho mine\n"

# Where each operation stops, from what it starts (installed: 1.0.0
# installed and exposed; beside: 1.2.0 installed too, 1.0.0 exposed; both:
# 1.2.0 exposed), and the version it works at. A kill is a pattern and
# offset on the traced calls, or a call and its number.
STAGES = {
    "update, its new tree promoted": ("software_update", "1.2.0", "installed", LATE_STOPS["promoted"]),
    "update, switching bin": ("software_update", "1.2.0", "installed", ("renameat", 3)),
    "install again beside the exposed version, extracting": ("software_install", "1.2.0", "beside",
                                                             LATE_STOPS["extracting"]),
    "remove, its tree quarantined": ("software_remove", "1.0.0", "installed", STOPS["quarantined"]),
    "rollback, at its first rename": ("rollback", "1.0.0", "both", ("renameat", 1)),
    "rollback, at its seventh flush": ("rollback", "1.0.0", "both", ("fsync", 7)),
}


def _write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _bin_deleted(w, version):
    shutil.rmtree(os.path.join(w.prefix, "bin"))


def _bin_emptied(w, version):
    for name in os.listdir(os.path.join(w.prefix, "bin")):
        os.unlink(os.path.join(w.prefix, "bin", name))


def _linked(rel):
    def change(w, version):
        path = os.path.join(w.prefix, rel.format(version=version))
        if not os.path.isdir(path):
            return  # a removal's tree already quarantined
        os.rename(path, w.outside)
        os.symlink(w.outside, path)
    return change


def _command_relinked(w, version):
    path = os.path.join(w.prefix, "bin", COMMAND)
    if os.path.lexists(path):
        os.unlink(path)
    os.symlink(os.path.join(w.prefix, "1.0.0", MEMBER), path)


def _command_a_file(w, version):
    path = os.path.join(w.prefix, "bin", COMMAND)
    if os.path.lexists(path):
        os.unlink(path)
    _write(path, MINE, 0o755)
    w.users["bin/tolo"] = MINE


def _file_in_bin(w, version):
    _write(os.path.join(w.prefix, "bin", "notes.txt"), b"mine\n")
    w.users["bin/notes.txt"] = b"mine\n"


def _tree_deleted(w, version):
    if os.path.isdir(os.path.join(w.prefix, version)):
        shutil.rmtree(os.path.join(w.prefix, version))


def _tree_edited(w, version):
    if os.path.isdir(os.path.join(w.prefix, version, "tolo")):
        _write(os.path.join(w.prefix, version, "tolo", "notes.txt"), b"mine\n")
        w.users[f"{version}/tolo/notes.txt"] = b"mine\n"


def _store_deleted(w, version):
    shutil.rmtree(os.path.join(w.prefix, STORE))


# What the user does after the stop, to the prefix and the version the
# operation works at; each notes the bytes of the user's it leaves in w.users.
CHANGES = {
    "bin deleted": _bin_deleted,
    "bin emptied": _bin_emptied,
    "bin linked": _linked("bin"),
    "bin/tolo pointed at 1.0.0": _command_relinked,
    "bin/tolo a user's file": _command_a_file,
    "a user's file in bin": _file_in_bin,
    "the version tree deleted": _tree_deleted,
    "the version tree edited": _tree_edited,
    "the version tree linked": _linked("{version}"),
    "the store deleted": _store_deleted,
}

SET_ASIDE = re.compile(r'"set_aside":"([^"]+)"')
FOREIGN = re.compile(r"; (/[^ ]+) is a (file|directory) this provider did not make, .*: move it out of the prefix")
LINK = re.compile(rf"({re.escape(INCONSISTENT)}; )?(/[^ ]+) is a symbolic link, not the directory this provider keeps "
                  "there")


class StoppedOperationConverges(SoftwareCrashTest):
    def start(self, setup):
        self.clear_prefix()
        self.install("1.0.0", operation_id=self.new_id("op-install"))
        if setup in ("beside", "both"):
            self.install("1.2.0", "software_update", operation_id=self.new_id("op-update"))
        if setup == "beside":
            back = run("rollback", "--prefix", self.prefix, "--to", "1.0.0")
            self.assertEqual((back.code, back.err), (0, ""))

    def command(self, operation, version):
        """The arguments of `operation` of `version` as planned for the prefix
        as it stands now."""
        if operation == "rollback":
            return ["rollback", "--prefix", self.prefix, "--to", version]
        plan = self.software_plan(operation, version, operation_id=self.new_id("op"))
        return self.software_args(plan, version, name=f"{plan['plan']['operation_id']}.json",
                                  artifacts=[] if operation == "software_remove" else None)

    def follow(self, args, operation, version, seen):
        """Runs `args`, then what each refusal names, as it names it, until the
        operation ends; gives the number of steps it took."""
        for step in range(8):
            done = run(*args)
            text = done.out + done.err
            seen.append(text)
            self.assertNotIn(f'"detail":"{INCONSISTENT}"', text)
            if done.code == 0 and (args[0] == "rollback" or json.loads(done.out)["state"] == "verified"):
                if args == self.own:
                    return step
                # A way out ran (an install or rollback a refusal named):
                # the operation itself is taken up again, planned anew.
                args = self.own = self.command(operation, version)
                continue
            detail = json.loads(done.out)["detail"] if args[0] != "rollback" else done.err.strip()
            self.assertNotEqual(detail.split(": ", 1)[-1], INCONSISTENT)
            link = LINK.search(detail)
            foreign = FOREIGN.search(detail)
            way = re.search(r"rollback --to (\S+) --prefix (\S+)", detail)
            install = re.search(r"software_install of (\S+) (sets it aside, )?installs", detail)
            if link and "put the directory it leads to back" in detail:
                os.unlink(link[2])
                os.rename(self.outside, link[2])
            elif link:
                os.unlink(link[2])
            elif foreign:
                # The user moves the file out as asked: it is theirs, whole.
                rel = os.path.relpath(foreign[1], self.prefix)
                with open(foreign[1], "rb") as f:
                    self.assertEqual(f.read(), self.users.pop(rel))
                os.unlink(foreign[1])
            elif way and "finish" in detail:
                args = ["rollback", "--to", way[1], "--prefix", way[2]]
            elif install:
                args = self.command("software_install", install[1])
            elif detail.endswith("plan and apply it again"):
                args = self.own = self.command(operation, version)
            elif not re.search(r"(applying|apply) the same plan again|run rollback|finishes it", detail):
                self.fail(detail)
        self.fail("no end: " + "\n".join(seen))

    def assert_users_kept(self, seen):
        """Each file of the user's stands where it was put, or below a
        set-aside directory an answer named, under its path there."""
        named = [m for text in seen for m in SET_ASIDE.findall(text)]
        for path, data in self.users.items():
            places = [os.path.join(self.prefix, path)]
            for directory in named:
                for top, _, files in os.walk(directory):
                    places += [os.path.join(top, f) for f in files if os.path.join(top, f).endswith("/" + path)]
            found = []
            for place in places:
                if os.path.isfile(place) and not os.path.islink(place):
                    with open(place, "rb") as f:
                        found.append(f.read())
            self.assertIn(data, found, (path, seen))

    def converges(self, stage, change, kills):
        operation, version, setup, _ = STAGES[stage]
        self.users = {}
        self.outside = os.path.join(self.tmp, "outside")
        shutil.rmtree(self.outside, ignore_errors=True)
        self.start(setup)
        args = self.own = self.command(operation, version)
        killed = killed_run(args, *kills[stage])
        self.assertTrue(was_killed(killed), killed.stdout)
        CHANGES[change](self, version)
        seen = []
        if operation in ("software_update", "software_remove"):
            # A cancel first: refused or not, it leaves a road the apply takes.
            seen.append(run(*self.cancel_args(args)).out)
            if '"state":"cancelled"' in seen[-1]:
                args = self.own = self.command(operation, version)
        self.follow(args, operation, version, seen)
        self.assert_users_kept(seen)
        listed = run("software", "--prefix", self.prefix)
        self.assertEqual((listed.code, listed.err), (0, ""))
        if operation == "software_remove":
            self.assertNotIn(version, [n for n in os.listdir(self.prefix)])
            self.assertEqual(listed.out, f"No version of tolo is installed under {self.prefix}.\n")
            return
        launched = self.launch_output()
        self.assertEqual((launched.code, launched.err), (0, ""), seen)
        self.assertRegex(launched.out, r"^tolo \d+\.\d+\.\d+\n")
        self.assertIn(f"  {self.prefix}/bin/tolo runs", listed.out)

    def test_each_stop_meets_each_change(self):
        kills = {}
        for stage, (operation, version, setup, stop) in STAGES.items():
            if isinstance(stop[0], str) and re.fullmatch(r"\w+", stop[0]):
                kills[stage] = stop
                continue
            w = self.worker(0)
            w.start(setup)
            points, _ = traced(w.command(operation, version))
            pattern, offset = stop
            found = next(i for i, (_, _, line) in enumerate(points)
                         if re.search(pattern.format(version=re.escape(version)), line))
            kills[stage] = points[found + offset][:2]
        self.spread([(stage, change) for stage in STAGES for change in CHANGES],
                    lambda w, job: w.converges(*job, kills))


if __name__ == "__main__":
    unittest.main()
