"""A forward plan that would write a file of the user's whole is refused,
since a forward change keeps no backup, and the refusal names what works
instead. Each way out it names is run as written, and the user's bytes come
back exactly at the end of each."""

import json
import os
import re
import shutil
import unittest

from apply_support import EXPIRES, REGION, RELEASE, make_bundle, read, write
from forward_support import FORWARD_CHANGED, UNREADABLE, ForwardTest, contribution_bundle
from support import run
import software_refused_write_test as refused

USER_SETTINGS = b'{\n  "theme": "dark"\n}\n'
DECLARED_SETTINGS = b'{"model": {"name": "m"}}\n'
JSONC = b'{\n  // mine\n  "theme": "dark",\n}\n'


def refusal(path, target, instead):
    return ("%s already contains unrecorded bytes; explicit adoption is required; %s is the user's: this provider "
            "did not record writing it, and a forward change keeps no backup to give it back from; %s"
            % (path, path, instead)).replace("{target}", target)


SAME_PLAN = "the same plan-operation without --recovery-mode forward "
MERGES = "takes a backup, then merges the declared members into it and keeps every other byte of it"
REPLACES = "takes a backup that holds it, then replaces it, and restore --target {target} gives it back"
CONTRIBUTE = ("; or a bundle that contributes a key settings.json does not hold yet, rather than declaring it whole, "
              "adds that key forward and keeps every other byte")
REMOVE_FIRST = ("once a forward remove (plan-operation --target {target} --json --operation remove --recovery-mode "
                "forward, with the caller's --provider-release-digest, --operation-id and --expires-at, then "
                "apply-operation with its plan) has taken back the contributions that keep this target off the "
                "backup path, ")
NAMED_REMOVE = re.compile(r"(plan-operation --target \S+ --json --operation remove --recovery-mode forward), with "
                          r"the caller's --provider-release-digest, --operation-id and --expires-at, then "
                          r"apply-operation with its plan")


class UserFileTest(ForwardTest):
    def refused_forward(self, bundle, detail):
        answer = self.planned("install", "--recovery-mode", "forward", *bundle, operation_id="forward-1")
        self.assertEqual(answer, {"state": "refused", "rejected": True, "reason": "stale", "detail": detail})

    def backup_path_install(self, bundle, operation_id):
        """The refused plan-operation run again without --recovery-mode forward, and applied."""
        self.applied(self.planned("install", *bundle, operation_id=operation_id), *bundle)

    def empty_target(self):
        shutil.rmtree(self.target)
        os.mkdir(self.target)

    def restore(self):
        result = run("restore", "--target", self.target)
        self.assertEqual((result.code, result.err), (0, ""))

    def test_settings_of_the_users_own(self):
        """The issue's case: the backup path merges the key into the user's
        settings.json, and a contributing bundle adds it forward; each gives
        the file back by a remove."""
        bundle = make_bundle(self.tmp, {"settings.json": DECLARED_SETTINGS})
        detail = refusal("settings.json", self.target, SAME_PLAN + MERGES + CONTRIBUTE)
        for way in ("the backup path", "a contributing bundle"):
            with self.subTest(way):
                self.empty_target()
                write(self.target, "settings.json", USER_SETTINGS)
                self.refused_forward(bundle, detail)
                self.assertEqual(run("adopt", "--target", self.target).code, 1)
                if way == "the backup path":
                    self.backup_path_install(bundle, "backup-1")
                    self.assertEqual(read(self.target, "settings.json"),
                                     b'{\n  "theme": "dark",\n  "model": {"name":"m"}\n}\n')
                    self.applied(self.planned("remove", operation_id="backup-2"))
                else:
                    contributing = contribution_bundle(self.tmp, {"settings.json": DECLARED_SETTINGS},
                                                       {"settings.json": ("json/1", "model", USER_SETTINGS)},
                                                       name="contributing.zip")
                    self.applied(self.planned("install", "--recovery-mode", "forward", *contributing,
                                              operation_id="forward-2"), *contributing)
                    self.assertEqual(read(self.target, "settings.json"),
                                     b'{\n  "theme": "dark",\n  "model": {"name": "m"}\n}\n')
                    self.applied(self.planned("remove", "--recovery-mode", "forward", operation_id="forward-3"))
                self.assertEqual(read(self.target, "settings.json"), USER_SETTINGS)

    def test_other_files_of_the_users(self):
        """A file that is not a JSON object is replaced after the backup, and
        restore gives it back; while a forward contribution keeps the target
        off the backup path, the forward remove it names comes first."""
        cases = [
            ("a prompt", "prompts/review.md", b"mine\n", b"review\n", SAME_PLAN + REPLACES, False),
            ("settings that are no object", "settings.json", b'["mine"]', DECLARED_SETTINGS,
             SAME_PLAN + REPLACES + CONTRIBUTE, False),
            ("a prompt beside a forward contribution", "prompts/review.md", b"mine\n", b"review\n",
             REMOVE_FIRST + SAME_PLAN + REPLACES, True),
        ]
        for number, (name, path, user, declared, instead, contributed) in enumerate(cases):
            with self.subTest(name):
                self.empty_target()
                if contributed:
                    host = contribution_bundle(self.tmp, {"extensions/agent.jsonc": DECLARED_SETTINGS},
                                               {"extensions/agent.jsonc": ("json/1", "model", JSONC)},
                                               name=f"host-{number}.zip")
                    write(self.target, "extensions/agent.jsonc", JSONC)
                    self.applied(self.planned("install", "--recovery-mode", "forward", *host,
                                              operation_id=f"host-{number}"), *host)
                write(self.target, path, user)
                bundle = make_bundle(self.tmp, {path: declared}, name=f"bundle-{number}.zip")
                self.refused_forward(bundle, refusal(path, self.target, instead))
                if contributed:
                    named = NAMED_REMOVE.search(refusal(path, self.target, instead)).group(1).split(" ")
                    self.assertEqual(named[0], "plan-operation")
                    removal = run(*named, "--provider-release-digest", RELEASE, "--operation-id",
                                  f"remove-{number}", "--expires-at", EXPIRES)
                    self.applied(json.loads(removal.out))
                    self.assertEqual(read(self.target, "extensions/agent.jsonc"), JSONC)
                self.backup_path_install(bundle, f"backup-{number}")
                self.assertEqual(read(self.target, path), declared)
                self.restore()
                self.assertEqual(read(self.target, path), user)

    def test_a_file_its_owner_cannot_read(self):
        """The user's settings.json left without its owner's read permission,
        met by a contributing forward install at planning or at a fresh
        apply: the refusal keeps its fixed text, then names the file, the
        system error and the way out, and changes nothing; followed as
        written, the install goes on, and the forward remove gives the
        user's bytes back exact."""
        bundle = contribution_bundle(self.tmp, {"settings.json": DECLARED_SETTINGS},
                                     {"settings.json": ("json/1", "model", USER_SETTINGS)}, name="contributing.zip")
        path = os.path.join(self.target, "settings.json")
        args = ("install", "--recovery-mode", "forward", *bundle)
        for met, again in (("planning", "run the same plan-operation again"),
                           ("a fresh apply", "apply the same plan again")):
            with self.subTest(met):
                self.empty_target()
                write(self.target, "settings.json", USER_SETTINGS)
                if met == "a fresh apply":
                    planned = self.planned(*args, operation_id="forward-1")
                before = self.target_files()
                os.chmod(path, 0o200)
                answer = self.planned(*args, operation_id="forward-1") if met == "planning" else self.apply(
                    planned, *bundle)
                self.assertEqual(answer, {"state": "refused", "rejected": True, "reason": "recovery_required",
                                          "detail": FORWARD_CHANGED + UNREADABLE.format(path=os.path.realpath(path),
                                                                                        again=again)})
                self.assertEqual(self.target_files(), {**before, "settings.json": (
                    before["settings.json"][0], 0o200, *before["settings.json"][2:])})
                os.chmod(path, 0o200 | 0o400)
                if met == "planning":
                    planned = self.planned(*args, operation_id="forward-1")
                self.applied(planned, *bundle)
                self.assertEqual(read(self.target, "settings.json"),
                                 b'{\n  "theme": "dark",\n  "model": {"name": "m"}\n}\n')
                self.applied(self.planned("remove", "--recovery-mode", "forward", operation_id="forward-2"))
                self.assertEqual(read(self.target, "settings.json"), USER_SETTINGS)

    # Run as the target's owner the way the refused-write tests run it.
    run_program = refused.RefusedWrites.run_program
    become_unprivileged_owner = refused.RefusedWrites.become_unprivileged_owner

    def test_a_file_the_provider_wrote_that_its_owner_cannot_read(self):
        """A file an install wrote, left without its owner's read permission,
        met by a remove planned by that owner (forward and on the backup
        path): the refusal names the file, its mode, the system error and
        the way out, and changes nothing; followed as written, the remove
        goes through."""
        self.as_owner = []
        self.become_unprivileged_owner()
        path = os.path.join(self.target, "prompts", "review.md")

        def as_owner(*args):
            result = self.run_program(*args)
            self.assertEqual((result.code, result.err), (0, ""))
            return json.loads(result.out)

        def plan_remove(flags, operation_id):
            return as_owner("plan-operation", "--target", self.target, "--json", "--operation", "remove",
                            "--provider-release-digest", RELEASE, "--operation-id", operation_id, "--expires-at",
                            EXPIRES, *flags)

        for way, flags in (("forward", ("--recovery-mode", "forward")), ("the backup path", ())):
            with self.subTest(way):
                bundle = make_bundle(self.tmp, {"prompts/review.md": b"# review\n"}, name=f"{way}.zip")
                planned = as_owner("plan-operation", "--target", self.target, "--json", "--operation", "install",
                                   "--provider-release-digest", RELEASE, "--operation-id", f"install-{len(way)}",
                                   "--expires-at", EXPIRES, *flags, *bundle)
                self.assertEqual(as_owner(*self.apply_args(planned, *bundle))["state"], "verified")
                os.chmod(path, 0o200)
                before = self.target_files()
                self.assertEqual(plan_remove(flags, f"remove-{len(way)}"), {
                    "state": "refused", "rejected": True, "reason": "provider_unavailable",
                    "detail": f"cannot open {path}; {path} has mode 0200, which gives its owner no read permission: "
                              "Permission denied; give its owner read permission back, then run the same "
                              "plan-operation again"})
                self.assertEqual(self.target_files(), before)
                os.chmod(path, 0o600)
                removal = plan_remove(flags, f"remove-{len(way)}")
                self.assertEqual(as_owner(*self.apply_args(removal))["state"], "verified")
                self.assertFalse(os.path.exists(path))


class InstructionFileTest(ForwardTest):
    """AGENTS.md on the forward road and on the backup path: a replace
    writes the declared text, a remove takes the setup's text out and keeps
    the consumer's region, and a restore puts back what its slot holds."""

    def fresh_target(self):
        self.target = os.path.join(self.tmp, "target-%d" % len(os.listdir(self.tmp)))
        os.mkdir(self.target)

    def bundled(self, operation, text, road, operation_id):
        bundle = make_bundle(self.tmp, {"AGENTS.md": text}, name=operation_id + ".zip")
        self.applied(self.planned(operation, *road, *bundle, operation_id=operation_id), *bundle)

    def patched(self, operation_id):
        """The region patched in; gives the slot captured before it."""
        answer = self.planned("patch_instruction_region", "--instruction-section", REGION, operation_id=operation_id)
        result = self.apply(answer)
        self.assertEqual(result["state"], "verified")
        return result["backup_ref"]

    def catalog(self, setup):
        self.assertEqual(run("install", setup, "--target", self.target).err, "")

    def test_a_replace_writes_the_declared_text_on_both_roads(self):
        for road in ((), ("--recovery-mode", "forward")):
            with self.subTest(road=road):
                self.fresh_target()
                self.bundled("install", b"# setup v0\n", (), "op-1")
                for n in (1, 2):
                    self.bundled("replace", b"# setup v%d\n" % n, road, "op-r%d" % n)
                self.assertEqual(read(self.target, "AGENTS.md"), b"# setup v2\n")
                # Over a catalog setup's text, and over a patched region,
                # which the declared text carries.
                self.fresh_target()
                self.catalog("minimal")
                self.bundled("replace", b"# setup v1\n", road, "op-c")
                self.assertEqual(read(self.target, "AGENTS.md"), b"# setup v1\n")
                self.patched("op-p")
                self.bundled("replace", b"# setup v2\n", road, "op-d")
                self.assertEqual(read(self.target, "AGENTS.md"), b"# setup v2\n" + REGION.encode())

    def test_every_remove_takes_the_setups_text_and_keeps_the_region(self):
        installs = {"bundle": lambda: self.bundled("install", b"# setup\n", (), "op-2"),
                    "catalog": lambda: self.catalog("baseline")}
        removes = {"forward": lambda: self.applied(self.planned("remove", "--recovery-mode", "forward",
                                                                operation_id="op-3")),
                   "backup path": lambda: self.applied(self.planned("remove", operation_id="op-3")),
                   "maintenance": lambda: self.assertEqual(run("remove", "--target", self.target).err, "")}
        for install, do_install in installs.items():
            for remove, do_remove in removes.items():
                with self.subTest(install=install, remove=remove):
                    self.fresh_target()
                    self.patched("op-1")
                    do_install()
                    self.assertTrue(read(self.target, "AGENTS.md").endswith(REGION.encode()))
                    do_remove()
                    self.assertEqual(read(self.target, "AGENTS.md"), REGION.encode())

    def test_a_restore_puts_back_the_slot_before_a_patch(self):
        self.fresh_target()
        self.bundled("install", b"# setup\n", (), "op-1")
        slot = self.patched("op-2")
        self.assertEqual(read(self.target, "AGENTS.md"), b"# setup\n" + REGION.encode())
        restored = run("restore", "--target", self.target, "--backup", slot)
        self.assertEqual((restored.code, restored.err), (0, ""))
        self.assertEqual(read(self.target, "AGENTS.md"), b"# setup\n")


if __name__ == "__main__":
    unittest.main()
