"""Software applies killed at every fsync or every rename they make. After
each kill the same plan applied again must finish the operation (rolling an
unfinished installation back and installing again, or carrying a finished
one to its end), and at the moment of the kill every version tree under the
prefix must be whole and bin/tolo must name one of them; after the second
apply the prefix holds exactly the expected trees and exposure, the store
exactly their receipts, and launch runs the exposed version. A repair's
moments keep the user's damaged bytes whole too, in place or moved aside."""

import itertools
import json
import os
import queue
import re
import shutil
import sys
import tempfile
import threading
import time

from crash_support import killed_run, prepare_kill_loop, traced, was_killed
from software_support import COMMAND, CONTROL, DAMAGES, INCONSISTENT, MEMBER, STORE, SoftwareTest, archive, \
    archive_tree, installed_tree, manifest_bytes, receipt_entries, set_aside_view, stage_digest, store_rows, view_below
from support import run


def _write_into_tree(prefix):
    """A program whose working directory was the version tree (the agent,
    still running) writes a file there after the stop, the tree under its
    own name or in the operation's quarantine; gives the tree as the user
    left it, by its path below the set-aside directory."""
    place, = [n for n in os.listdir(prefix) if n == "1.0.0" or n.startswith((".replaced-", ".removing-"))]
    path = os.path.join(prefix, place, "session.log")
    with open(path, "wb") as f:
        f.write(b"written after the stop\n")
    os.chmod(path, 0o644)
    return {"1.0.0" + p[len(place):]: v for p, v in view_below(prefix, place).items()}


def _rewrite_command(prefix):
    """The user's own program at bin/tolo updates itself in place after the
    stop: the same file, other bytes."""
    with open(os.path.join(prefix, "bin", COMMAND), "r+b") as f:
        f.write(b"#!/bin/sh\necho mine, updated in place\n")
    return view_below(prefix, "bin/tolo")


# Where a stopped run is killed: on entering the rename strace shows moving
# the tree into its quarantine (the operation recorded, nothing moved yet),
# on the sync call right after it (the tree quarantined), or on the one
# right after the rename that puts the new tree in place.
STOPS = {
    "recorded": (r'rename\w*\(\d+, "[^"]*", \d+, "\.(replaced|removing)-tolo-', 0),
    "quarantined": (r'rename\w*\(\d+, "[^"]*", \d+, "\.(replaced|removing)-tolo-', 1),
    "promoted": (r'rename\w*\(\d+, "\.incoming-tolo-[^"]*", \d+, "1\.0\.0"', 1),
}

# Repairs of 1.0.0 (installed and exposed), and changes of an intact one,
# stopped and then met by a further change of the user's: the operation, the
# damages it finds, where it stops (STOPS) and the change made after the
# stop, which gives the user's bytes it adds or changes.
INTERRUPTIONS = {
    "a repair by install, stopped once the damaged tree is quarantined":
        ("software_install", ["the executable edited"], "quarantined", _write_into_tree),
    "an install over the intact version, stopped once its tree is quarantined":
        ("software_install", [], "quarantined", _write_into_tree),
    "a repair by install, stopped once the new tree stands, then the file at bin/tolo rewritten":
        ("software_install", ["the executable edited", "the command replaced by a file"], "promoted",
         _rewrite_command),
    "a repair by remove, stopped once the damaged tree is quarantined":
        ("software_remove", ["the executable edited"], "quarantined", _write_into_tree),
    "a remove of the intact version, stopped once its tree is quarantined":
        ("software_remove", [], "quarantined", _write_into_tree),
    "a remove of the intact version, stopped once recorded":
        ("software_remove", [], "recorded", _write_into_tree),
    "a repair by remove, stopped once recorded, then the file at bin/tolo rewritten":
        ("software_remove", ["the executable edited", "the command replaced by a file"], "recorded",
         _rewrite_command),
}


def _edit_old(prefix):
    """The agent updates the exposed 1.0.0 in place: its executable edited."""
    return DAMAGES["the executable edited"](prefix, "1.0.0")


def _write_into_new(version):
    """The agent, started from the tree of `version` (an update's new one, or
    the one a rollback was to expose), writes a file there."""
    def change(prefix):
        path = os.path.join(prefix, version, "session.log")
        with open(path, "wb") as f:
            f.write(b"written by the new version\n")
        os.chmod(path, 0o644)
        return view_below(prefix, version)
    return change


def _edit_new(prefix):
    """The new 1.2.0 updates itself in place: its executable edited."""
    return DAMAGES["the executable edited"](prefix, "1.2.0")


# Where an update (or an install beside the exposed version) is stopped: on
# the first flush of its extracted tree, on the sync right after its new tree
# is renamed into place, or on the one right after the last member of bin is
# switched, before the receipt.
LATE_STOPS = {
    "extracting": (r"syncfs\(", 0),
    "promoted": (r'rename\w*\(\d+, "\.incoming-tolo-[^"]*", \d+, "{version}"', 1),
    "switched": (r'rename\w*\(\d+, "\.tolo\.incoming-[^"]*", \d+, "\.tolo\.manifest\.json"', 1),
}

# Changes from an exposed 1.0.0 to 1.2.0, stopped (LATE_STOPS) and then met by
# a running agent's writes: the operation, where it stops, and the changes
# made after the stop, each giving the user's bytes it leaves where it wrote
# them. An edit of 1.0.0 stays there; a new tree written into is set aside,
# under the set-aside directory's incoming-tolo-<token>/, and extracted again.
LATE_CHANGES = {
    "an update stopped while extracting, then the exposed executable edited":
        ("software_update", "extracting", [_edit_old]),
    "an update stopped once its tree is promoted, then the exposed executable edited":
        ("software_update", "promoted", [_edit_old]),
    "an update stopped once promoted, then the new executable edited":
        ("software_update", "promoted", [_edit_new]),
    "an update stopped once switched, then the new tree and the exposed executable written":
        ("software_update", "switched", [_write_into_new("1.2.0"), _edit_old]),
    "an install beside the exposed version, stopped once switched, then the new tree written":
        ("software_install", "switched", [_write_into_new("1.2.0")]),
}


def _delete_tree(version):
    """The tree of `version` deleted by hand: nothing of it is the user's."""
    def change(prefix):
        shutil.rmtree(os.path.join(prefix, version))
        return {}
    return change


# A rollback from an exposed 1.2.0 to 1.0.0 stopped while its switch is
# recorded, then met by a change of the tree it was to expose: each change
# gives the user's bytes it leaves there. Such a rollback is never finished:
# the next command ends it with 1.2.0 exposed again, and an install of
# 1.0.0 repairs the tree.
ROLLBACK_CHANGES = {
    "its tree deleted": _delete_tree("1.0.0"),
    "a file written into its tree": _write_into_new("1.0.0"),
    "its executable edited": _edit_old,
}


def _moved_view(view):
    """What a set-aside directory holds (a view of it), by the paths the user
    wrote it at: a changed new tree stands below the name of the stage it was
    extracted into."""
    stage = r"incoming-tolo-\d+-\d+-\d+"
    return {re.sub(f"^{stage}/", "", p): v for p, v in view.items() if not re.fullmatch(stage, p)}


def _jobs():
    return int(os.environ.get("TOLO_CRASH_JOBS", "0")) or len(os.sched_getaffinity(0))


class SoftwareCrashTest(SoftwareTest):
    def setUp(self):
        prepare_kill_loop(self)
        super().setUp()

    def clear_prefix(self):
        for name in os.listdir(self.tmp):
            if name == "prefix" or name.startswith(".olvent-prefix-"):
                shutil.rmtree(os.path.join(self.tmp, name))

    def assert_users_kept(self):
        """Each of the user's damaged bytes (self.users, see DAMAGES: a tree,
        a file at bin/tolo) stands whole in its place, in the operation's
        quarantine or in the set-aside directory, which holds nothing else."""
        def below(view, item):
            return {p: v for p, v in view.items() if p == item or p.startswith(item + "/")}

        set_aside = os.path.join(self.prefix, CONTROL, "set-aside")
        moved = {}
        for name in os.listdir(set_aside) if os.path.isdir(set_aside) else []:
            moved.update(_moved_view(installed_tree(os.path.join(set_aside, name))))
        for path, value in moved.items():
            self.assertEqual(self.users.get(path), value, path)
        quarantines = [n for n in os.listdir(self.prefix) if n.startswith((".replaced-", ".removing-"))]
        for item in [p for p in self.users if p == "bin/tolo" or ("/" not in p and p != "bin")]:
            places = [{item + p[len(place):]: v for p, v in view_below(self.prefix, place).items()}
                      for place in (item, *quarantines) if os.path.lexists(os.path.join(self.prefix, place))]
            self.assertIn(below(self.users, item), places + [below(moved, item)], item)

    def assert_whole_moment(self):
        """What a kill may leave: every version tree whole, and bin/tolo and
        the other members naming whole trees; members naming two versions
        only while the store records the switch between them. Where a
        repair runs, the damaged tree and a file at bin/tolo are the user's,
        kept whole."""
        if not os.path.isdir(self.prefix):
            return
        users = getattr(self, "users", {})
        if users:
            self.assert_users_kept()
        versions = [n for n in os.listdir(self.prefix) if not n.startswith(".") and n != "bin"]
        for version in versions:
            if version in users and view_below(self.prefix, version) == {
                    p: v for p, v in users.items() if p == version or p.startswith(version + "/")}:
                continue
            self.assertEqual(installed_tree(os.path.join(self.prefix, version)), archive_tree(version), version)
        # A recorded removal takes the tree away before it withdraws the
        # members that name it; an installation of a version that is already
        # there has its tree at the quarantine name between the two renames
        # of its promotion.
        # A rollback recorded may name a tree deleted since it stopped.
        removing = store_rows(self.prefix, "SELECT CAST(payload AS TEXT) AS p FROM records WHERE kind='removal'")
        installing = store_rows(self.prefix, "SELECT CAST(payload AS TEXT) AS p FROM records WHERE kind='installation'")
        switching = store_rows(self.prefix, "SELECT CAST(payload AS TEXT) AS p FROM records WHERE kind='switch'")
        for row in removing + installing + switching:
            if json.loads(row["p"])["version"] not in versions:
                versions.append(json.loads(row["p"])["version"])
        bin_dir = os.path.join(self.prefix, "bin")
        named = set()
        command = os.path.join(bin_dir, COMMAND)
        if os.path.lexists(command) and not os.path.islink(command):
            self.assertEqual(view_below(self.prefix, "bin/tolo"), {"bin/tolo": users.get("bin/tolo")})
        elif os.path.lexists(command):
            target = os.readlink(command)
            version = os.path.relpath(target, self.prefix).split("/")[0]
            self.assertEqual(target, os.path.join(self.prefix, version, MEMBER))
            self.assertIn(version, versions)
            named.add(version)
        for name, content in ((".tolo.version", lambda v: v.encode()), (".tolo.manifest.json", manifest_bytes)):
            path = os.path.join(bin_dir, name)
            if os.path.lexists(path):
                with open(path, "rb") as f:
                    data = f.read()
                matches = [v for v in versions if content(v) == data]
                self.assertEqual(len(matches), 1, (name, data))
                named.add(matches[0])
        present = [n for n in (COMMAND, ".tolo.version", ".tolo.manifest.json") if os.path.lexists(os.path.join(bin_dir, n))]
        # A removal withdraws the members one by one; a repair sets a file
        # at bin/tolo aside before its switch; a rollback given up holds
        # bin, as it found it, in its own record until it exposes the
        # version it left again.
        if len(named) > 1 or (len(present) not in (0, 3) and not removing and "bin/tolo" not in users):
            self.assertTrue(switching or store_rows(self.prefix, "SELECT kind FROM records WHERE kind='preparation'"),
                            "bin members of two versions without a recorded switch")

    def worker(self, number):
        """A test object of its own (a target, a prefix and the plans made for
        them) for one of the threads the kills are spread over."""
        w = type(self)("run")
        w.tmp = tempfile.mkdtemp(prefix=f"worker-{number}-", dir=self.tmp)
        w.target = os.path.join(w.tmp, "target")
        w.prefix = os.path.join(w.tmp, "prefix")
        os.makedirs(w.target)
        return w

    def kill_every(self, call, start, version, installed, finished=None):
        """Counts the `call`s of a complete run of the change, then, spread
        over side-by-side workers, runs it killed at its 1st, 2nd, ... `call`
        from the state `start`(worker) makes (which gives the change's
        arguments and answer), applies it again and checks both moments;
        gives the number of kills. `finished`(worker, stdout, answer) checks
        a completed run; by default its JSON answer and the exposure of
        `version` with the `installed` trees."""
        if finished is None:
            def finished(w, out, answer):
                w.assertEqual(json.loads(out), answer)
                w.assert_exposes(version, installed)
        started = time.monotonic()
        w = self.worker(0)
        args, answer = start(w)
        points, complete = traced(args)
        self.assertEqual((complete.returncode, complete.stderr), (0, b""))
        finished(w, complete.stdout.decode(), answer)
        count = sum(1 for name, _, _ in points if name == call)
        self.spread([(call, when) for when in range(1, count + 1)],
                    lambda w, job: w.kill_once(*job, start, finished))
        print(f"\n{self.id()}: {count} kills at {call}, {time.monotonic() - started:.0f} s", file=sys.stderr)
        return count

    def spread(self, jobs, do):
        """Runs `do`(worker, job) for every job, spread over side-by-side
        workers (1, 2, ...); fails with every job's failure."""
        # The archives are written once per process, before the threads
        # that share them.
        for version in ("1.0.0", "1.2.0"):
            archive(version)
        pending = queue.Queue()
        for job in jobs:
            pending.put(job)
        failures = []

        def work(number):
            w = self.worker(number + 1)
            while True:
                try:
                    job = pending.get_nowait()
                except queue.Empty:
                    return
                try:
                    do(w, job)
                except Exception as e:  # a failure of this job, not of the thread
                    failures.append(f"{job}: {type(e).__name__}: {e}")
                    # The next job starts from a worker of its own, not from
                    # what this one left.
                    w = self.worker(number + 1)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(max(1, min(_jobs(), len(jobs))))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [], "\n".join(failures))

    def kill_once(self, call, when, start, finished):
        args, answer = start(self)
        killed = killed_run(args, call, when)
        self.assertTrue(was_killed(killed), killed.stdout)
        self.assert_whole_moment()
        again = run(*args)
        self.assertEqual((again.code, again.err), (0, ""), killed.stderr.decode(errors="replace"))
        finished(self, again.out, answer)
        self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith(".olvent-prefix-")])

    def install_loop(self, call):
        """An install into a prefix that does not exist yet."""

        def start(w):
            w.clear_prefix()
            if not hasattr(w, "install_plan"):
                w.install_plan = w.software_plan("software_install", "1.0.0")
            answer = w.install_plan
            return (w.software_args(answer, "1.0.0"), w.expected_answer(answer, "software_install", "1.0.0"))

        return self.kill_every(call, start, "1.0.0", ["1.0.0"])

    def start_installed(self):
        """A fresh prefix with 1.0.0 installed and exposed, by an install plan
        made once per worker."""
        self.clear_prefix()
        if not hasattr(self, "install_plan"):
            self.install_plan = self.software_plan("software_install", "1.0.0", operation_id="op-install")
        installed = run(*self.software_args(self.install_plan, "1.0.0", name="install.json"))
        self.assertEqual((installed.code, installed.err), (0, ""))
        self.assertEqual(json.loads(installed.out)["state"], "verified", installed.out)

    def update_loop(self, call):
        """An update from an installed and exposed 1.0.0 to 1.2.0."""

        def start(w):
            w.start_installed()
            if not hasattr(w, "update_plan"):
                # The prefix digest leaves identities out, so this plan fits
                # every prefix the install makes.
                w.update_plan = w.software_plan("software_update", "1.2.0", operation_id="op-update")
            answer = w.update_plan
            return (w.software_args(answer, "1.2.0", name="update.json"),
                    w.expected_answer(answer, "software_update", "1.2.0"))

        return self.kill_every(call, start, "1.2.0", ["1.0.0", "1.2.0"])

    def remove_loop(self, call):
        """The removal of the one installed version, the exposed one."""

        def start(w):
            w.start_installed()
            if not hasattr(w, "remove_plan"):
                w.remove_plan = w.software_plan("software_remove", "1.0.0", operation_id="op-remove")
            answer = w.remove_plan
            return (w.software_args(answer, "1.0.0", name="remove.json", artifacts=[]),
                    {"state": "verified", "recovered": [], "operation": "software_remove", "command": COMMAND,
                     "version": "1.0.0", "removed": True, "plan_digest": answer["plan_digest"]})

        def finished(w, out, answer):
            w.assertEqual(json.loads(out), answer)
            w.assertEqual(sorted(os.listdir(w.prefix)), [STORE, "bin"])
            w.assertEqual(os.listdir(os.path.join(w.prefix, "bin")), [])
            w.assertEqual(store_rows(w.prefix, "SELECT kind FROM records"), [])
            w.assertEqual(store_rows(w.prefix, "SELECT count(*) AS n FROM operations WHERE active=1"), [{"n": 0}])
            w.assertEqual(json.loads(w.launch_output().out)["state"], "refused")
            w.assertEqual(run("software", "--prefix", w.prefix).out,
                          f"No version of tolo is installed under {w.prefix}.\n")

        return self.kill_every(call, start, None, None, finished)

    def start_damaged(self):
        """1.0.0 installed and exposed, then its executable edited in place
        and its command replaced by a file of the user's; self.users is what
        a repair sets aside: the one tree whole, the other file as it was."""
        self.start_installed()
        self.users = {**DAMAGES["the executable edited"](self.prefix, "1.0.0"),
                      **DAMAGES["the command replaced by a file"](self.prefix, "1.0.0")}

    def repair_args(self, operation):
        """The arguments and answer (but for where it sets aside) of the
        repair of start_damaged's prefix by `operation`, software_install or
        software_remove, by a plan made once."""
        plans = self.__dict__.setdefault("repair_plans", {})
        if operation not in plans:
            plans[operation] = self.software_plan(operation, "1.0.0", operation_id="op-repair")
        answer = plans[operation]
        if operation == "software_remove":
            return (self.software_args(answer, "1.0.0", name="repair.json", artifacts=[]),
                    {"state": "verified", "recovered": [], "operation": operation, "command": COMMAND,
                     "version": "1.0.0", "removed": True, "plan_digest": answer["plan_digest"]})
        return self.software_args(answer, "1.0.0", name="repair.json"), self.expected_answer(answer, operation, "1.0.0")

    def assert_repaired(self, operation, out, answer):
        """A complete repair: its answer names where the user's bytes went,
        and they are there as they were; an install exposes the archive's
        tree again, a removal leaves nothing of the version."""
        result = json.loads(out)
        self.assertEqual(result, dict(answer, set_aside=result.get("set_aside")))
        self.assertEqual(set_aside_view(self.prefix, result), self.users)
        if operation == "software_install":
            self.assert_exposes("1.0.0", ["1.0.0"], [CONTROL])
            return
        self.assertEqual(sorted(os.listdir(self.prefix)), sorted([STORE, "bin", CONTROL]))
        self.assertEqual(os.listdir(os.path.join(self.prefix, "bin")), [])
        self.assertEqual(store_rows(self.prefix, "SELECT kind FROM records"), [])
        self.assertEqual(store_rows(self.prefix, "SELECT count(*) AS n FROM operations WHERE active=1"), [{"n": 0}])
        self.assertEqual(json.loads(self.launch_output().out)["state"], "refused")

    def start_interrupted(self, label):
        """The state `label` of INTERRUPTIONS, its repair planned and its kill
        point found once per worker; self.users is what the repair must set
        aside. Gives the repair's arguments and answer (but for where it sets
        aside)."""
        operation, damages, stop, change = INTERRUPTIONS[label]

        def damaged():
            self.start_installed()
            self.users = {}
            for damage in damages:
                self.users.update(DAMAGES[damage](self.prefix, "1.0.0"))

        damaged()
        stops = self.__dict__.setdefault("interrupted_plans", {})
        if label not in stops:
            plan = self.software_plan(operation, "1.0.0", operation_id="op-repair")
            args = self.software_args(plan, "1.0.0", name="repair.json",
                                      artifacts=[] if operation == "software_remove" else None)
            points, _ = traced(args)
            rename, offset = STOPS[stop]
            moved = next(i for i, (_, _, line) in enumerate(points) if re.search(rename, line))
            stops[label] = (plan, points[moved + offset][:2])
            damaged()
        plan, (call, when) = stops[label]
        args = self.software_args(plan, "1.0.0", name="repair.json",
                                  artifacts=[] if operation == "software_remove" else None)
        killed = killed_run(args, call, when)
        self.assertTrue(was_killed(killed), killed.stdout)
        self.users.update(change(self.prefix))
        if operation == "software_remove":
            return args, {"state": "verified", "recovered": [], "operation": operation, "command": COMMAND,
                          "version": "1.0.0", "removed": True, "plan_digest": plan["plan_digest"]}
        return args, self.expected_answer(plan, operation, "1.0.0")

    def interrupted_loop(self, call, label):
        """The apply that finishes the state `label`, killed at every `call`."""
        operation = INTERRUPTIONS[label][0]
        return self.kill_every(call, lambda w: w.start_interrupted(label), None, None,
                               lambda w, out, answer: w.assert_repaired(operation, out, answer))

    def start_late(self, label):
        """The state `label` of LATE_CHANGES, its plan made and its kill point
        found once per worker; self.users holds the user's bytes by where
        they were written. Gives the change's arguments and answer (but for
        where it sets aside)."""
        operation, stop, changes = LATE_CHANGES[label]
        plans = self.__dict__.setdefault("late_plans", {})
        self.start_installed()
        if label not in plans:
            plan = self.software_plan(operation, "1.2.0", operation_id="op-late")
            points, _ = traced(self.software_args(plan, "1.2.0", name="late.json"))
            pattern, offset = LATE_STOPS[stop]
            found = next(i for i, (_, _, line) in enumerate(points) if re.search(pattern.format(version=r"1\.2\.0"), line))
            plans[label] = (plan, points[found + offset][:2])
            self.start_installed()
        plan, (call, when) = plans[label]
        args = self.software_args(plan, "1.2.0", name="late.json")
        killed = killed_run(args, call, when)
        self.assertTrue(was_killed(killed), killed.stdout)
        self.users = {}
        for change in changes:
            self.users.update(change(self.prefix))
        return args, self.expected_answer(plan, operation, "1.2.0")

    def assert_late_finished(self, out, answer):
        """1.2.0 installed as the archive holds it, its receipt matching it,
        and exposed, launch running it; 1.0.0 as the user left it; a changed
        new tree in the answer's set-aside directory as the user left it, and
        nothing else there."""
        result = json.loads(out)
        new = {p: v for p, v in self.users.items() if p.split("/")[0] == "1.2.0"}
        old = {p: v for p, v in self.users.items() if p.split("/")[0] == "1.0.0"}
        self.assertEqual(result, dict(answer, **({"set_aside": result.get("set_aside")} if new else {})))
        self.assertEqual(_moved_view(set_aside_view(self.prefix, result)), new)
        self.assertEqual(sorted(os.listdir(self.prefix)),
                         sorted([STORE, "bin", "1.0.0", "1.2.0"] + ([CONTROL] if new else [])))
        if old:
            self.assertEqual(view_below(self.prefix, "1.0.0"), old)
        else:
            self.assertEqual(installed_tree(os.path.join(self.prefix, "1.0.0")), archive_tree("1.0.0"))
        tree = os.path.join(self.prefix, "1.2.0")
        self.assertEqual(installed_tree(tree), archive_tree("1.2.0"))
        self.assert_members("1.2.0")
        self.assertEqual(store_rows(self.prefix, "SELECT kind, version FROM records ORDER BY version"),
                         [{"kind": "receipt", "version": "1.0.0"}, {"kind": "receipt", "version": "1.2.0"}])
        receipt = json.loads(store_rows(self.prefix, "SELECT CAST(payload AS TEXT) AS p FROM records "
                                                     "WHERE version='1.2.0'")[0]["p"])
        st = os.lstat(tree)
        self.assertEqual((receipt["tree_digest"], receipt["entries"], receipt["tree_identity"]),
                         (stage_digest(tree), receipt_entries(tree), {"device": st.st_dev, "inode": st.st_ino}))
        self.assertEqual(store_rows(self.prefix, "SELECT count(*) AS n FROM operations WHERE active=1"), [{"n": 0}])
        self.assert_launches("1.2.0")

    def late_loop(self, call, label):
        """The apply that finishes the state `label` of LATE_CHANGES, killed at
        every `call`."""
        return self.kill_every(call, lambda w: w.start_late(label), None, None,
                               lambda w, out, answer: w.assert_late_finished(out, answer))

    def repair_loop(self, call, operation):
        """The repair of start_damaged's prefix by `operation`."""

        def start(w):
            w.start_damaged()
            return w.repair_args(operation)

        return self.kill_every(call, start, None, None, lambda w, out, answer: w.assert_repaired(operation, out, answer))

    def start_two_installed(self):
        """1.0.0 and 1.2.0 installed, once per worker, and 1.2.0 exposed: a
        prefix brought back to that by a rollback to 1.2.0, and by taking
        away what the last repair set aside."""
        if not hasattr(self, "two_installed"):
            self.clear_prefix()
            self.install("1.0.0", operation_id="op-install")
            self.install("1.2.0", "software_update", operation_id="op-update")
            self.two_installed = True
            return
        shutil.rmtree(os.path.join(self.prefix, CONTROL), ignore_errors=True)
        back = run("rollback", "--prefix", self.prefix, "--to", "1.2.0")
        self.assertEqual((back.code, back.err), (0, ""))

    def rollback_loop(self, call):
        """A rollback from an exposed 1.2.0 to 1.0.0; the trees are installed
        once per worker and each kill starts from a rollback to 1.2.0."""

        def start(w):
            w.start_two_installed()
            return ["rollback", "--prefix", w.prefix, "--to", "1.0.0"], None

        def finished(w, out, answer):
            # Whether the second line is there depends on what the stopped
            # run had already switched.
            w.assertEqual(out.splitlines()[0], f"{w.prefix}/bin/tolo now runs 1.0.0.")
            w.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])
            w.assertEqual(run("software", "--prefix", w.prefix).out.splitlines()[-3],
                          f"  {w.prefix}/bin/tolo runs 1.0.0")

        return self.kill_every(call, start, None, None, finished)

    def start_stopped_rollback(self, call, when, change):
        """1.0.0 and 1.2.0 installed (once per worker) and 1.2.0 exposed, then a
        rollback to 1.0.0 killed at its `when`th `call`, and the change of
        ROLLBACK_CHANGES named `change` made; self.users is what the change
        leaves of the user's. Gives whether a rollback stands stopped: a kill
        before its switch is recorded, or once it has ended, leaves none."""
        self.start_two_installed()
        killed = killed_run(["rollback", "--prefix", self.prefix, "--to", "1.0.0"], call, when)
        self.assertTrue(was_killed(killed), killed.stderr)
        self.users = ROLLBACK_CHANGES[change](self.prefix)
        return bool(store_rows(self.prefix, "SELECT kind FROM records WHERE kind='switch'"))

    def rollback_points(self):
        """The fsyncs and renames of a rollback from 1.2.0 to 1.0.0, as
        (call, number) in order, counted on this worker's prefix."""
        self.start_two_installed()
        points, complete = traced(["rollback", "--prefix", self.prefix, "--to", "1.0.0"])
        self.assertEqual((complete.returncode, complete.stderr), (0, b""))
        return [(name, number) for name, number, _ in points if name in ("fsync", "renameat")]

    def assert_rollback_ended(self):
        """A stopped rollback to 1.0.0 ended without exposing that tree: 1.2.0
        exposed as before and launch running it, 1.0.0 as the user left it
        (or gone), and nothing recorded but the two receipts."""
        self.assertEqual(sorted(os.listdir(self.prefix)),
                         sorted([STORE, "bin", "1.2.0"] + (["1.0.0"] if self.users else [])))
        if self.users:
            self.assertEqual(view_below(self.prefix, "1.0.0"), self.users)
        self.assertEqual(installed_tree(os.path.join(self.prefix, "1.2.0")), archive_tree("1.2.0"))
        self.assert_members("1.2.0")
        self.assertEqual(store_rows(self.prefix, "SELECT kind, version FROM records ORDER BY version"),
                         [{"kind": "receipt", "version": "1.0.0"}, {"kind": "receipt", "version": "1.2.0"}])
        self.assert_launches("1.2.0")

    def stopped_rollback_refusal(self, ended_before=False):
        """What a rollback to 1.0.0 answers as it ends the stopped one: the
        install that repairs the tree, named as it runs. Once another command
        has ended it, a tree gone is not listed as installed."""
        tree = os.path.join(self.prefix, "1.0.0")
        if not self.users and ended_before:
            return f"provider_unavailable: 1.0.0 is not installed under {self.prefix}; it holds 1.2.0"
        if not self.users:
            return (f"recovery_required: {INCONSISTENT}; {tree} is no longer there, and rollback repairs nothing: "
                    "software_install of 1.0.0 installs it again and exposes it")
        return (f"recovery_required: {INCONSISTENT}; {tree} no longer matches its receipt, and rollback repairs "
                "nothing: software_install of 1.0.0 sets it aside, installs it again and exposes it")

    def new_id(self, name):
        """An operation identifier this worker's prefix has not recorded yet: a
        prefix kept from job to job holds every operation it ended."""
        return f"{name}-{next(self.__dict__.setdefault('ids', itertools.count()))}"

    def install_args(self, version, name):
        """A software_install of `version` planned for the prefix as it stands:
        its arguments and answer (but for where it sets aside)."""
        operation_id = self.new_id(name)
        plan = self.software_plan("software_install", version, operation_id=operation_id)
        return (self.software_args(plan, version, name=f"{operation_id}.json"),
                self.expected_answer(plan, "software_install", version))

    def assert_install_repaired(self, out, answer):
        """The install of 1.0.0 ended verified: the user's bytes of the changed
        tree where its answer says, 1.0.0 as the archive holds it exposed."""
        result = json.loads(out)
        self.assertEqual(result, dict(answer, **({"set_aside": result.get("set_aside")} if self.users else {})))
        self.assertEqual(set_aside_view(self.prefix, result), self.users)
        self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"], [CONTROL] if self.users else [])

    def repair_stopped_rollback(self):
        """The install the refusal names, planned and applied anew."""
        args, answer = self.install_args("1.0.0", "op-repair")
        repaired = run(*args)
        self.assertEqual((repaired.code, repaired.err), (0, ""))
        self.assert_install_repaired(repaired.out, answer)

    def stopped_rollback_loop(self, call, change, ended_by):
        """A rollback stopped once its link moved (its second rename not yet
        made), then met by `change`, ended by the next command, `ended_by`:
        "rollback" to 1.2.0, or "install" of 1.0.0, killed at every `call`.
        A kill while a plan's apply ends the stopped rollback leaves a prefix
        the plan no longer fits: it answers so, and a new plan finishes."""

        def start(w):
            w.start_stopped_rollback("renameat", 2, change)
            if ended_by == "rollback":
                return ["rollback", "--prefix", w.prefix, "--to", "1.2.0"], f"{w.prefix}/bin/tolo now runs 1.2.0.\n"
            return w.install_args("1.0.0", "op-repair")

        def finished(w, out, answer):
            if ended_by == "rollback":
                # bin/tolo still leads into 1.0.0, where the stopped run left
                # it, unless a killed run had already switched it back.
                w.assertIn(out, (answer, answer + "  it ran 1.0.0 before this, and that tree is still here\n"))
                w.assert_rollback_ended()
                w.repair_stopped_rollback()
                return
            if json.loads(out).get("reason") == "stale":
                w.assertEqual(json.loads(out)["detail"],
                              "the software prefix changed before operation admission; no software effect was made; "
                              "plan and apply it again")
                args, answer = w.install_args("1.0.0", "op-anew")
                again = run(*args)
                w.assertEqual((again.code, again.err), (0, ""))
                out = again.out
            w.assert_install_repaired(out, answer)

        return self.kill_every(call, start, None, None, finished)
