"""A software apply whose write the prefix refuses (no permission, no space)
answers with the cause and what to do next, and once the owner has put the
cause right the operation goes on: the same plan finishes it, or nothing is
left pending and a new plan does. The permission cases run the program as
the prefix's unprivileged owner, who cannot write where the prefix says no;
the full disk is the failure hook's (tests/support/fail_at.c)."""

import json
import os
import shutil
import stat
import subprocess
import unittest

import failure_support
import support
from apply_support import EXPIRES, RELEASE
from software_support import CONTROL, STORE, SoftwareTest, archive, set_aside_view, store_rows, view_below

INCONSISTENT = "software record, content or directory identity is inconsistent; recorded objects were preserved"
SAME_PLAN = "once that is put right, applying the same plan again finishes the operation"
NOTHING_PENDING = "nothing is pending; once that is put right, plan and apply it again"
EITHER_PLAN = ("once that is put right, apply the same plan again, or plan and apply anew if it answers that the "
               "software prefix changed")
OWNER = 65534  # nobody


def active_operations(prefix):
    return [row["id"] for row in store_rows(prefix, "SELECT id FROM operations WHERE active=1")]


class RefusedWrites(SoftwareTest):
    def setUp(self):
        super().setUp()
        self.as_owner = []

    def run_program(self, *args):
        """The program run as the prefix's owner."""
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                full[key] = os.environ[key]
        proc = subprocess.run([*self.as_owner, support.BIN, *args], capture_output=True, env=full, timeout=120)
        return support.Run(proc)

    def become_unprivileged_owner(self):
        """From here the program runs as an unprivileged user owning the
        temporary directory: this user when the tests do not run as root,
        else OWNER through setpriv."""
        if os.geteuid() != 0:
            return
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            self.fail("the tests run as root and setpriv is not installed, so the program cannot run as an "
                      "unprivileged owner")
        self.as_owner = [setpriv, f"--reuid={OWNER}", f"--regid={OWNER}", "--clear-groups"]
        for directory, _, files in os.walk(self.tmp):
            for name in [directory, *(os.path.join(directory, f) for f in files)]:
                os.chown(name, OWNER, OWNER)
        probe = self.run_program("--version")
        if probe.code != 0:
            self.fail(f"user {OWNER} cannot run {support.BIN} (every directory above it must be searchable and the "
                      f"program executable by that user): {probe.err}")

    def artifact(self, version):
        """The release archive, copied where the owner can read it."""
        copy = os.path.join(self.tmp, f"tolo-{version}.tar.gz")
        if not os.path.exists(copy):
            shutil.copy(archive(version), copy)
            os.chmod(copy, 0o644)
        return copy

    def plan_and_args(self, operation, version, operation_id):
        result = self.run_program("plan-operation", "--target", self.target, "--json", "--operation", operation,
                                  "--provider-release-digest", RELEASE, "--operation-id", operation_id,
                                  "--expires-at", EXPIRES, "--prefix", self.prefix, "--software-version", version)
        self.assertEqual((result.code, result.err), (0, ""))
        answer = json.loads(result.out)
        artifacts = [] if operation == "software_remove" else [self.artifact(version)]
        return answer, self.software_args(answer, version, name=f"{operation_id}.json", artifacts=artifacts)

    def apply_as_owner(self, args):
        result = self.run_program(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        return json.loads(result.out)

    def launch_output(self, *args):
        return self.run_program("launch", "--target", self.target, "--json", "--prefix", self.prefix, "--", *args)

    def assert_done(self, answer, operation, version, plan):
        if operation == "software_remove":
            self.assertEqual(answer, {"state": "verified", "recovered": [], "operation": operation, "command": "tolo",
                                      "version": version, "removed": True, "plan_digest": plan["plan_digest"]})
            self.assertEqual(sorted(os.listdir(self.prefix)), [STORE, "bin"])
            self.assertEqual(os.listdir(os.path.join(self.prefix, "bin")), [])
        else:
            self.assertEqual(answer, self.expected_answer(plan, operation, version))
            self.assert_exposes(version, ["1.0.0", version])

    def test_a_directory_the_owner_closed_and_opened_again(self):
        self.become_unprivileged_owner()
        # (directory made read-only, plan, what the refused apply leaves): an
        # update refused at its first write, its staging tree's in the
        # prefix, has done nothing and takes itself back.
        cases = [
            ("bin", "software_update", "1.2.0", SAME_PLAN),
            ("bin", "software_remove", "1.0.0", SAME_PLAN),
            ("", "software_remove", "1.0.0", SAME_PLAN),
            ("", "software_update", "1.2.0", NOTHING_PENDING),
        ]
        for number, (closed, operation, version, next_step) in enumerate(cases):
            with self.subTest(f"{closed or 'the prefix'} read-only, then {operation}"):
                self.prefix = os.path.join(self.tmp, f"prefix-{number}")
                _, install = self.plan_and_args("software_install", "1.0.0", f"install-{number}")
                self.assertEqual(self.apply_as_owner(install)["state"], "verified")
                directory = os.path.join(self.prefix, closed) if closed else self.prefix
                mode = stat.S_IMODE(os.stat(directory).st_mode)
                os.chmod(directory, 0o555)
                plan, args = self.plan_and_args(operation, version, f"op-{number}")

                self.assertEqual(self.apply_as_owner(args), {
                    "state": "refused", "rejected": True, "reason": "recovery_required",
                    "detail": f"{INCONSISTENT}; {directory}: Permission denied; {next_step}"})
                pending = [f"op-{number}"] if next_step == SAME_PLAN else []
                self.assertEqual(active_operations(self.prefix), pending)
                os.chmod(directory, mode)
                if next_step == NOTHING_PENDING:
                    plan, args = self.plan_and_args(operation, version, f"again-{number}")
                self.assert_done(self.apply_as_owner(args), operation, version, plan)

    def test_a_version_tree_the_owner_made_read_only(self):
        # 1.0.0 made read-only by its owner, 1.2.0 exposed: the tree no longer
        # matches its receipt (its mode), so removing or installing 1.0.0
        # again sets it aside whole. It goes to its quarantine by a rename in
        # the prefix; moved on into the set-aside directory it changes
        # parent, which needs write permission on the tree itself (its ..).
        # The answer names the tree where it stands, and once its owner makes
        # it writable the same plan finishes, the tree kept as they left it.
        self.become_unprivileged_owner()
        for number, operation in enumerate(("software_remove", "software_install")):
            with self.subTest(operation):
                self.prefix = os.path.join(self.tmp, f"tree-{number}")
                for version, kind in (("1.0.0", "software_install"), ("1.2.0", "software_update")):
                    _, args = self.plan_and_args(kind, version, f"{kind}-{number}")
                    self.assertEqual(self.apply_as_owner(args)["state"], "verified")
                os.chmod(os.path.join(self.prefix, "1.0.0"), 0o555)
                plan, args = self.plan_and_args(operation, "1.0.0", f"op-{number}")

                answer = self.apply_as_owner(args)
                quarantine, = [n for n in os.listdir(self.prefix) if n.startswith((".removing-", ".replaced-"))]
                self.assertEqual(answer, {
                    "state": "refused", "rejected": True, "reason": "recovery_required",
                    "detail": f"{INCONSISTENT}; {self.prefix}/{quarantine}: Permission denied; {SAME_PLAN}"})
                self.assertEqual(active_operations(self.prefix), [f"op-{number}"])
                os.chmod(os.path.join(self.prefix, quarantine), 0o755)
                users = {"1.0.0" + p[len(quarantine):]: v for p, v in view_below(self.prefix, quarantine).items()}

                answer = self.apply_as_owner(args)
                self.assertEqual(set_aside_view(self.prefix, answer), users)
                del answer["set_aside"]
                if operation == "software_remove":
                    self.assertEqual(answer, {"state": "verified", "recovered": [], "operation": operation,
                                              "command": "tolo", "version": "1.0.0", "removed": True,
                                              "plan_digest": plan["plan_digest"]})
                    self.assert_exposes("1.2.0", ["1.2.0"], [CONTROL])
                else:
                    self.assertEqual(answer, self.expected_answer(plan, operation, "1.0.0"))
                    self.assert_exposes("1.0.0", ["1.0.0", "1.2.0"], [CONTROL])

    def test_a_full_disk(self):
        full = "No space left on device"
        # (what runs out of space, the calls failed and the text of their
        # paths, the refusal's reason and cause, what it leaves); the
        # extraction into the staging tree words the cause itself.
        cases = [
            ("the exposure switch", "write,pwrite:1+", "/bin/.tolo.incoming-",
             "recovery_required", f"{INCONSISTENT}; {{prefix}}/bin: {full}", SAME_PLAN),
            ("the store", "write,pwrite:1+", "/.olvent-software/records.sqlite3",
             "recovery_required", f"{INCONSISTENT}; {{prefix}}/{STORE}: {full}", NOTHING_PENDING),
            ("the staging tree's mkdir", "mkdir,mkdirat:1", ".incoming-tolo-",
             "recovery_required", f"{INCONSISTENT}; {{prefix}}: {full}", NOTHING_PENDING),
            ("the staging tree's files", "write,pwrite:1+", ".incoming-tolo-",
             "provider_unavailable", f"archive content could not be written: {full}", NOTHING_PENDING),
        ]
        for number, (label, calls, named, reason, cause, next_step) in enumerate(cases):
            with self.subTest(label):
                self.prefix = os.path.join(self.tmp, f"prefix-{number}")
                self.install("1.0.0", operation_id=f"install-{number}")
                plan = self.software_plan("software_update", "1.2.0", operation_id=f"op-{number}")
                args = self.software_args(plan, "1.2.0", name=f"op-{number}.json")

                proc, _, _ = failure_support.preloaded_run(args, calls, "ENOSPC", named)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(json.loads(proc.stdout), {
                    "state": "refused", "rejected": True, "reason": reason,
                    "detail": f"{cause.format(prefix=self.prefix)}; {next_step}"})
                self.assertEqual(active_operations(self.prefix), [f"op-{number}"] if next_step == SAME_PLAN else [])
                # Space again: the same plan goes through, where it was left
                # or from the start.
                self.assert_done(self.apply_as_owner(args), "software_update", "1.2.0", plan)

    def test_a_refusal_met_while_locking_names_both_ways_on(self):
        # Planned with bin read-only, refused at the prefix lock's mkdir before
        # the store could say whether an earlier run left the plan recorded;
        # bin made writable again changes the prefix the plan was made for.
        self.install("1.0.0", operation_id="install")
        bin_dir = os.path.join(self.prefix, "bin")
        os.chmod(bin_dir, 0o555)
        plan = self.software_plan("software_update", "1.2.0", operation_id="update")
        args = self.software_args(plan, "1.2.0", name="update.json")

        proc, _, _ = failure_support.preloaded_run(args, "mkdir,mkdirat:1", "ENOSPC", STORE)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(json.loads(proc.stdout), {
            "state": "refused", "rejected": True, "reason": "recovery_required",
            "detail": f"{INCONSISTENT}; {self.prefix}: No space left on device; {EITHER_PLAN}"})
        self.assertEqual(active_operations(self.prefix), [])
        os.chmod(bin_dir, 0o755)
        self.assertEqual(self.apply_as_owner(args), {
            "state": "refused", "rejected": True, "reason": "stale",
            "detail": "the software prefix changed before operation admission; no software effect was made; "
                      "plan and apply it again"})
        plan = self.software_plan("software_update", "1.2.0", operation_id="update-again")
        self.assert_done(self.apply_as_owner(self.software_args(plan, "1.2.0", name="again.json")),
                         "software_update", "1.2.0", plan)

    def test_an_install_into_an_empty_prefix_takes_back_the_bin_it_made(self):
        os.makedirs(self.prefix)
        plan = self.software_plan("software_install", "1.0.0", operation_id="install")
        args = self.software_args(plan, "1.0.0", name="install.json")

        proc, _, _ = failure_support.preloaded_run(args, "mkdir,mkdirat:1", "EIO", ".incoming-tolo-")
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(json.loads(proc.stdout), {
            "state": "refused", "rejected": True, "reason": "recovery_required",
            "detail": f"{INCONSISTENT}; {self.prefix}: Input/output error; {NOTHING_PENDING}"})
        self.assertEqual(os.listdir(self.prefix), [STORE])
        self.assertEqual(active_operations(self.prefix), [])
        self.assertEqual(self.apply_as_owner(args), self.expected_answer(plan, "software_install", "1.0.0"))
        self.assert_exposes("1.0.0", ["1.0.0"])

if __name__ == "__main__":
    unittest.main()
