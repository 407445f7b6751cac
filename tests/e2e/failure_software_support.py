"""The software path's scenario of the failed-call tables (failure_support):
a software change on a prefix with each of its calls of a kind failing in
turn, checked as software_crash_support checks a killed one."""

import json
import os
import re

import crash_support as c
from failure_support import CHANGING, ERROR_TEXTS, WAY_OUT, Scenario, answered
from support import run


class SoftwareScenario(Scenario):
    """A software install into a new prefix or into an empty directory, an
    update from 1.0.0 to 1.2.0, the removal of the exposed version, a
    rollback from 1.2.0 to 1.0.0, or the repair of a damaged 1.0.0 by its
    install or its removal, set up as software_crash_support does. Besides
    the crash tables' invariant, a refused apply must name the error its
    failed call was given when that call changes the disk."""

    # A repair's failed open of a directory it lists (openat ".", EIO) is
    # still answered as "software record, content or directory identity is
    # inconsistent"; true once it names the error it met.
    names_io_errors = True

    REPAIRS = {"repair-install": "software_install", "repair-remove": "software_remove"}
    # The store's later commits (its fsyncs) fail too.
    extra_kinds = {"fsync": ("fsync", "fdatasync")}
    PINNED = {
        # The 4th and 5th flush of the store's database itself.
        "update": (("fsync", "4", "ENOSPC", "/records.sqlite3$"), ("fsync", "5", "EIO", "/records.sqlite3$")),
        # The staging tree's mkdir, once "bin" was made in the empty prefix.
        "install-into-empty": (("mkdirat", "1", "EIO", ".incoming-tolo-"),),
    }

    def __init__(self, operation):
        self.name = self.operation = operation
        self.pinned = self.PINNED.get(operation, ())

    def prepare(self):
        from software_support import archive
        for version in ("1.0.0", "1.2.0"):
            archive(version)  # written once per process, not by two workers at a time

    def setup(self, root):
        from software_crash_support import SoftwareCrashTest
        w = SoftwareCrashTest("run")
        w.tmp, w.target, w.prefix = root, os.path.join(root, "target"), os.path.join(root, "prefix")
        os.makedirs(w.target)
        w.directory, w.own = root, {"prefix"}
        w.install_plan = w.software_plan("software_install", "1.0.0", operation_id="op-install")
        if self.operation == "install-into-empty":
            os.makedirs(w.prefix)
            w.install_plan = w.software_plan("software_install", "1.0.0", operation_id="op-install")
        if self.operation in ("install", "install-into-empty"):
            w.args = w.software_args(w.install_plan, "1.0.0", name="install-change.json")
            w.expected = w.expected_answer(w.install_plan, "software_install", "1.0.0")
        elif self.operation == "update":
            w.start_installed()  # the plans below are made for a prefix holding 1.0.0
            update = w.software_plan("software_update", "1.2.0", operation_id="op-update")
            w.args = w.software_args(update, "1.2.0", name="update.json")
            w.expected = w.expected_answer(update, "software_update", "1.2.0")
        elif self.operation in self.REPAIRS:
            w.start_damaged()  # the plan below is made for the damaged prefix
            w.args, w.expected = w.repair_args(self.REPAIRS[self.operation])
        elif self.operation == "remove":
            w.start_installed()
            remove = w.software_plan("software_remove", "1.0.0", operation_id="op-remove")
            w.args = w.software_args(remove, "1.0.0", name="remove.json", artifacts=[])
            w.expected = {"state": "verified", "recovered": [], "operation": "software_remove", "command": "tolo",
                          "version": "1.0.0", "removed": True, "plan_digest": remove["plan_digest"]}
        else:
            w.args = ["rollback", "--prefix", w.prefix, "--to", "1.0.0"]
        return w

    def reset(self, w):
        if self.operation == "install":
            w.clear_prefix()
        elif self.operation == "install-into-empty":
            w.clear_prefix()
            os.makedirs(w.prefix)
        elif self.operation in ("update", "remove"):
            w.start_installed()
        elif self.operation in self.REPAIRS:
            w.start_damaged()
        else:
            back = run("rollback", "--prefix", w.prefix, "--to", "1.2.0", env=c.LIGHT)
            if back.code != 0:  # none yet, or a failed point's leftovers
                w.clear_prefix()
                w.install("1.0.0", operation_id="op-install")
                w.install("1.2.0", "software_update", operation_id="op-update")
                back = run("rollback", "--prefix", w.prefix, "--to", "1.2.0", env=c.LIGHT)
            w.assertEqual((back.code, back.err), (0, ""))

    def finished(self, w, out):
        """Checks what a complete change answers and leaves."""
        from software_crash_support import STORE, store_rows
        if self.operation == "rollback":
            w.assertEqual(out.splitlines()[0], f"{w.prefix}/bin/tolo now runs 1.0.0.")
            w.assert_exposes("1.0.0", ["1.0.0", "1.2.0"])
            return
        if self.operation in self.REPAIRS:
            w.assert_repaired(self.REPAIRS[self.operation], out, w.expected)
            return
        w.assertEqual(json.loads(out), w.expected)
        if self.operation == "remove":
            w.assertEqual(sorted(os.listdir(w.prefix)), [STORE, "bin"])
            w.assertEqual(os.listdir(os.path.join(w.prefix, "bin")), [])
            w.assertEqual(store_rows(w.prefix, "SELECT kind FROM records"), [])
            w.assertEqual(store_rows(w.prefix, "SELECT count(*) AS n FROM operations WHERE active=1"), [{"n": 0}])
        else:
            version = w.expected["version"]
            w.assert_exposes(version, ["1.0.0", "1.2.0"] if self.operation == "update" else ["1.0.0"])

    def record_complete(self, w, proc):
        w.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.finished(w, proc.stdout.decode())

    def check_failed(self, w, proc, fail):
        out, err = proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")
        if self.operation == "rollback":
            # A refused rollback says why in one line, and nothing more.
            done = proc.returncode == 0
            refused = proc.returncode == 1 and not out and re.fullmatch(r"tolo-setup-system: [a-z_]+: [^\n]+\n", err)
        else:
            answer = answered(proc)
            done, refused = answer and answer["state"] == "verified", answer and answer["state"] == "refused"
        if done:
            try:
                self.finished(w, out)
            except AssertionError as e:
                fail(f"answered as done, but not the complete change: {e}")
            return
        function, error = w.failed
        if not refused:
            fail(f"not a refusal: {proc.returncode} {out} {err}")
        else:
            refusal = err if self.operation == "rollback" else answer["detail"]
            self.check_names_io_error(w, refusal, fail)
            if error == "EIO" and not WAY_OUT.search(refusal):
                fail(f"refused naming no way out: {refusal}")
        if refused and self.operation != "rollback":
            if function in CHANGING and ERROR_TEXTS[error] not in answer["detail"]:
                fail(f"refused without naming the {error} it met: {answer['detail']}")
            if answer["detail"].endswith("nothing is pending; once that is put right, plan and apply it again"):
                # A refused write that sends the caller to a new plan leaves
                # nothing that would refuse it.
                from software_support import store_rows
                if os.path.isdir(w.prefix) and (
                        store_rows(w.prefix, "SELECT id FROM operations WHERE active=1") or
                        store_rows(w.prefix, "SELECT kind FROM records WHERE kind!='receipt'")):
                    fail(f"refused with nothing pending, but the store holds a pending operation: {answer['detail']}")
        try:
            w.assert_whole_moment()
        except AssertionError as e:
            fail(f"refused, but the prefix is not whole: {e}")
        again = run(*w.args, env=c.LIGHT)
        try:
            w.assertEqual((again.code, again.err), (0, ""))
            self.finished(w, again.out)
        except AssertionError as e:
            fail(f"the same change again does not finish it: {out}{err} then {e}")
        if [n for n in os.listdir(w.tmp) if n.startswith(".olvent-prefix-")]:
            fail("a prefix being made is left beside the prefix")
