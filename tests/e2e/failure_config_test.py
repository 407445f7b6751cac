"""A configuration install and remove over the backup path with each of
their writes, renames, unlinks, mkdirs and opens failing in turn (see
failure_support); recover-operation then leaves the target before or after
the change, whole. A restore whose release of its source slot fails is
answered as a refusal that names the way out."""

import itertools
import json
import os
import shutil
import unittest

import crash_support as c
import failure_support as f
from apply_support import CONTROL, STATE_FILE, snapshot, write
from support import TempDirTest, run


class ConfigFailureTest(f.FailureTable):
    SCENARIOS = [
        f.ConfigScenario(c.Change("install", "pristine",
                                  lambda w: c.protocol_change(w, "install", *c.bundle(w), apply_flags=c.bundle(w)))),
        # The remove's own read of the written-fields record: failed, it was
        # taken as nothing to forget, and the remove answered as done with
        # the record still naming settings.json.
        f.ConfigScenario(c.Change("remove", "installed", lambda w: c.protocol_change(w, "remove")),
                         pinned=[("openat", "6", "EIO", "written-fields.json")]),
        # Every read of the kept values failing: one was taken as none kept,
        # and the remove dropped the user's own model for good.
        f.ConfigScenario(c.Change("remove-over-users-value", "installed-over-users-value",
                                  lambda w: c.protocol_change(w, "remove")),
                         pinned=[("openat", "1+", "EIO", "written-fields-kept.json")], sampled=False),
    ]

    def test_install(self):
        self.check("install")

    def test_remove(self):
        self.check("remove")

    def test_remove_over_users_value(self):
        self.check("remove-over-users-value")


class UnreleasedRestoreSource(TempDirTest):
    """A restore holds its source slot while it reads it and releases it at
    the end; here that release's unlink of HELD gives EIO. The change stands
    or is undone as it would be, the answer is a refusal that says the slot
    stays held and names the command that lets it go, and that command
    does."""

    def setUp(self):
        super().setUp()
        self.w = c.Worker(self.tmp, c.BASES)
        self.target = self.w.target
        self.pool = os.path.join(self.target, CONTROL, "backups")

    def view(self):
        """The target without its pool, nor what a maintenance change takes
        from the clock."""
        return c.without_state_members(snapshot(self.target, skip_backups=True), c.CLOCK_MEMBERS)

    def failing_release(self, args):
        proc, _, at = f.preloaded_run(args, "unlinkat:1", "EIO", named="HELD")
        self.assertEqual(at, "unlinkat HELD")
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def still_held(self, ref):
        """The release's own failure, and what it leaves."""
        return (f"cannot release {self.pool}/{ref}/HELD", f"{ref} stays held, and retention will not reclaim it "
                f"until it is released: release --backup {ref} --target {self.target}")

    def assert_released_by_hand(self, ref, operation_id):
        listing = run("backups", "--target", self.target).out
        self.assertIn(f"  {ref}  (held: restore operation {operation_id})\n", listing)
        r = run("release", "--backup", ref, "--target", self.target)
        self.assertEqual((r.code, r.out, r.err),
                         (0, f"{ref} is released and will be reclaimed like any other slot.\n", ""))
        self.assertNotIn("(held", run("backups", "--target", self.target).out)
        self.assertFalse(os.path.exists(os.path.join(self.target, CONTROL, "journal.json")))

    def test_a_completed_restore_refuses_naming_the_release(self):
        source = "slot-000000000001"
        surfaces = {  # surface: arguments of a restore of the target as installed
            "protocol": lambda: c.protocol_change(self.w, "restore", "--backup-ref", source, operation_id="op-r"),
            "maintenance": lambda: ["restore", "--backup", source, "--target", self.target],
        }
        for surface, command in surfaces.items():
            with self.subTest(surface):
                self.w.start_from("installed")
                args = command()
                complete = run(*args)
                self.assertEqual(complete.err, "")
                restored = self.view()
                self.w.reset(self.w.images["installed"])
                code, out, err = self.failing_release(args)
                failed, held = self.still_held(source)
                detail = f"{failed}; the restore was made and recorded, but {held}"
                if surface == "protocol":
                    self.assertEqual((code, out, err), (0, json.dumps(
                        {"state": "refused", "rejected": True, "reason": "provider_unavailable", "detail": detail},
                        separators=(",", ":")) + "\n", ""))
                else:
                    self.assertEqual((code, out, err),
                                     (1, "", f"tolo-setup-system: provider_unavailable: {detail}\n"))
                self.assertEqual(self.view(), restored)
                with open(os.path.join(self.target, STATE_FILE)) as state_file:
                    state = json.load(state_file)
                self.assertEqual(state["backup_ref"], "slot-000000000002")
                self.assert_released_by_hand(source, state["operation_id"])

        # Released, the slot goes with the eleventh unheld capture.
        for n in range(9):
            self.assertEqual(run("install", ("minimal", "baseline")[n % 2], "--target", self.target).err, "")
        self.assertEqual(sorted(os.listdir(self.pool)), [f"slot-{n:012d}" for n in range(2, 12)])

    def test_a_restore_undone_after_its_failure_says_its_source_stays_held(self):
        # A slot holding the installed files, then a target from which they
        # were removed and where a directory stands in the way of one: the
        # restore fails writing it, and is undone.
        source = "slot-000000000002"
        self.w.start_from("installed")
        self.w.run(*c.protocol_change(self.w, "backup", operation_id="op-b"))
        self.w.run(*c.protocol_change(self.w, "remove", operation_id="op-remove"))
        write(self.target, "skills/demo/run.sh/mine.txt", "in the way\n")
        before = snapshot(self.target, skip_backups=True)
        args = c.protocol_change(self.w, "restore", "--backup-ref", source, operation_id="op-r")
        code, out, err = self.failing_release(args)
        failed, held = self.still_held(source)
        demo = os.path.join(self.target, "skills/demo/run.sh")
        detail = (f"cannot copy {self.pool}/{source}/payload/skills/demo/run.sh to {demo}; the change was undone "
                  f"from slot-000000000004, and the target is as it was; {failed}, so {held}")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out), {"state": "refused", "rejected": True, "reason": "provider_unavailable",
                                           "detail": detail})
        self.assertEqual(snapshot(self.target, skip_backups=True), before)
        self.assert_released_by_hand(source, "op-r")


class FailedReadOfTheRecord(TempDirTest):
    """A maintenance install or restore reads the written-fields record
    beneath the control directory it holds; an I/O error opening the record,
    wherever that ends in the forward engine's catch-all, names the record
    and the system error and says the command can be run again, which it
    can."""

    def test_an_io_error_opening_the_record_names_its_cause(self):
        target = os.path.join(self.tmp, "target")
        os.makedirs(target)
        for setup in ("baseline", "minimal"):
            self.assertEqual(run("install", setup, "--target", target).err, "")
        image = os.path.join(self.tmp, "installed")
        shutil.copytree(target, image, symlinks=True)
        pool = os.path.join(target, CONTROL, "backups")
        changed = ("forward configuration request, content or physical target changed; recovery requires the "
                   "original request")
        refusal = (f"tolo-setup-system: recovery_required: {changed}; cannot read {target}/{CONTROL}/written-fields.json: "
                   "Input/output error; no effect was made, and the command can be run again\n")
        for command in (["install", "baseline"], ["restore"]):
            with self.subTest(command=command):
                met = 0
                # Every open given the record's name fails in turn, until one
                # past the last.
                for n in itertools.count(1):
                    shutil.rmtree(target)
                    shutil.copytree(image, target, symlinks=True)
                    before = snapshot(target, skip_backups=True), snapshot(pool)
                    proc, counts, _ = f.preloaded_run([*command, "--target", target], f"openat:{n}", "EIO",
                                                      named="written-fields.json")
                    if counts["openat"][1] == 0:
                        break
                    if changed not in proc.stderr.decode():
                        continue
                    met += 1
                    self.assertEqual((proc.returncode, proc.stdout, proc.stderr.decode()), (1, b"", refusal), n)
                    self.assertEqual((snapshot(target, skip_backups=True), snapshot(pool)), before)
                    self.assertEqual(run(*command, "--target", target).err, "")
                self.assertGreater(met, 0)


if __name__ == "__main__":
    unittest.main()
