"""Refusals met in states a user can leave behind: each names the path, what
stands there or the system's error, and the way out; followed exactly as
written, the same command then goes through. A refused command leaves
nothing it created."""

import json
import os

from apply_support import CONTROL, make_bundle, snapshot
from forward_support import FORWARD_CHANGED, ForwardTest, forward_plan
from support import run

PROGRAM = "tolo-setup-system"
SLOT = "slot-000000000001"


class RefusalWayOutTest(ForwardTest):
    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.tmp, "outside")
        os.mkdir(self.outside)

    def installed(self):
        r = run("install", "baseline", "--target", self.target)
        self.assertEqual((r.code, r.err), (0, ""))

    def move_out(self, path):
        """What the answers ask for: the entry moved out of its directory."""
        os.rename(path, os.path.join(self.outside, os.path.basename(path)))

    # Each arranges its state and gives the command, its exact answer (the
    # error line, or the refusal's reason and detail), the way out the answer
    # names, and whether the refused run leaves the target as it was (a
    # forward apply that stopped while applying makes missing parents first,
    # as any run of it does).
    def fifo_at_the_lock(self):
        self.installed()
        control = os.path.join(self.target, CONTROL)
        lock = os.path.join(control, "target.lock")
        os.remove(lock)
        os.mkfifo(lock)
        return (["install", "baseline", "--target", self.target],
                f"provider_unavailable: cannot open lock file {lock}; a FIFO stands there, not a lock file; move it out "
                f"of {control} and run the command again",
                lambda: self.move_out(lock), True)

    def file_at_the_control_directory(self):
        control = os.path.join(self.target, CONTROL)
        with open(control, "w") as f:
            f.write("not a directory")
        return (["install", "baseline", "--target", self.target],
                f"provider_unavailable: {control} exists but is not a plain directory; a regular file stands there; "
                f"move it out of {self.target} and run the command again",
                lambda: self.move_out(control), True)

    def directory_at_the_hold_staging_name(self):
        self.installed()
        slot = os.path.join(self.target, CONTROL, "backups", SLOT)
        staging = os.path.join(slot, ".HELD.staging")
        os.mkdir(staging)
        return (["hold", "--backup", SLOT, "--target", self.target],
                f"provider_unavailable: cannot stage {slot}/HELD; {staging} is a directory; move it out of {slot} and "
                f"run the command again",
                lambda: self.move_out(staging), True)

    def stopped_forward_install(self, phase, plant, what):
        """A forward install admitted and staged (--prepare), in `phase` as a
        run stopped there leaves it, with `plant` done at its first staging
        name, which the answer names as `what`."""
        bundle = make_bundle(self.tmp, {"AGENTS.md": b"# setup\n", "skills/demo/SKILL.md": b"# demo\n"})
        plan = forward_plan(self.target, "install", bundle)
        self.assertEqual(json.loads(self.forward(plan, *bundle, "--prepare"))["state"], "prepared")
        self.store_exec(f"UPDATE operations SET phase='{phase}'")
        transaction = os.path.join(self.target, CONTROL, "transaction")
        staged = os.path.join(transaction, "0")
        plant(staged)
        return (self.forward_args(plan, *bundle),
                ("recovery_required", f"{FORWARD_CHANGED}; {staged} is {what}, which this provider did not stage: "
                                      f"move it out of {transaction}, then apply the same plan again"),
                lambda: self.move_out(staged), phase == "prepared")

    def link_at_a_staging_name_before_the_first_image(self):
        return self.stopped_forward_install(
            "prepared", lambda at: os.symlink(os.path.join(self.outside, "elsewhere"), at), "a symbolic link")

    def link_at_a_staging_name_while_applying(self):
        return self.stopped_forward_install(
            "applying", lambda at: os.symlink(os.path.join(self.outside, "elsewhere"), at), "a symbolic link")

    def foreign_file_at_a_staging_name_while_applying(self):
        return self.stopped_forward_install(
            "applying", lambda at: open(at, "wb").write(b"not staged here\n"),
            "a file whose bytes are not the ones this change stages there")

    def test_each_refusal_names_its_cause_and_a_way_out_that_works(self):
        cases = [self.fifo_at_the_lock, self.file_at_the_control_directory, self.directory_at_the_hold_staging_name,
                 self.link_at_a_staging_name_before_the_first_image, self.link_at_a_staging_name_while_applying,
                 self.foreign_file_at_a_staging_name_while_applying]
        for arrange in cases:
            with self.subTest(arrange.__name__):
                self.setUp()
                args, expected, way_out, keeps_target = arrange()
                before, outside = snapshot(self.target), snapshot(self.outside)
                r = run(*args)
                if isinstance(expected, tuple):
                    answer = json.loads(r.out)
                    self.assertEqual((r.code, answer["state"], answer["reason"], answer["detail"]),
                                     (0, "refused") + expected)
                else:
                    self.assertEqual((r.code, r.out, r.err), (1, "", f"{PROGRAM}: {expected}\n"))
                if keeps_target:
                    self.assertEqual(snapshot(self.target), before)
                self.assertEqual(snapshot(self.outside), outside)
                way_out()
                r = run(*args)
                self.assertEqual((r.code, r.err), (0, ""), r.out)
                if isinstance(expected, tuple):
                    self.assertNotEqual(json.loads(r.out)["state"], "refused", r.out)

    def test_a_refused_rollback_leaves_nothing_it_created(self):
        prefix = os.path.join(self.tmp, "prefix")
        os.mkdir(prefix)
        r = run("rollback", "--to", "1.0.0", "--prefix", prefix)
        self.assertEqual((r.code, r.out, r.err),
                         (1, "", f"{PROGRAM}: provider_unavailable: {prefix} holds no installed version of tolo\n"))
        self.assertEqual(os.listdir(prefix), [])


if __name__ == "__main__":
    import unittest

    unittest.main()
