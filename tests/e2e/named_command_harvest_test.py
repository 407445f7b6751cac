"""Every command a report or refusal names, run as printed. A few ordinary
states (no fault injected) are driven; the answers of the reports and of the
changes each state refuses are read for the commands they name; each is run
word for word with only its placeholders filled, and must work: exit 0, or a
planned and verified answer for a plan and its apply."""

import json
import os
import re

from apply_support import ApplyTest, REGION, make_bundle, run_named_commands, write
from forward_support import contribution_bundle
from support import run

# A command the human surface names between backquotes, or after "with:".
BACKQUOTED = re.compile(r"`([a-z][a-z-]*(?: [^`]*)?)`")
AFTER_WITH = re.compile(r"with:  ([a-z][a-z-]* [^\n]*)")
# A plan and its apply written out in full.
PLAN_AND_APPLY = re.compile(r"(plan-operation --target .*?), then (apply-operation --target .*?)(?:;|$)")
RECOVER = re.compile(r"(recover-operation --target \S+ --json)")
WORDS = {"list", "status", "install", "select", "reinstall", "diff", "backups", "restore", "hold", "release",
         "remove", "adopt", "software", "rollback", "recover-operation"}
# What a report answers of each state: the reports, and the changes it may refuse.
ASKED = [("status",), ("diff",), ("backups",), ("reinstall",), ("remove",), ("restore",), ("adopt",)]
USER_SETTINGS = b'{\n  "theme": "dark"\n}\n'


def named_commands(text):
    """The commands `text` names, in the order it names them: each a pair of
    a plan and its apply, or the words of one command."""
    found = [(m.start(), ("pair", m.group(1), m.group(2))) for m in PLAN_AND_APPLY.finditer(text)]
    rest = PLAN_AND_APPLY.sub(lambda m: " " * len(m.group(0)), text)
    for pattern in (BACKQUOTED, AFTER_WITH, RECOVER):
        found += [(m.start(), ("words", m.group(1))) for m in pattern.finditer(rest)
                  if m.group(1).split(" ")[0] in WORDS]
    return [named for _, named in sorted(found)]


class NamedCommandHarvestTest(ApplyTest):
    def fresh(self):
        self.target = os.path.join(self.tmp, f"target-{len(os.listdir(self.tmp))}")
        os.mkdir(self.target)
        self.step = 0

    def change(self, operation, *flags, bundle=()):
        self.step += 1
        answer = self.plan(operation, *flags, *bundle, operation_id=f"op-{self.step}")
        self.assertEqual(self.apply(answer, *bundle)["state"], "verified")

    def bundle(self, files, **kwargs):
        self.step += 1
        return make_bundle(self.tmp, files, name=f"{os.path.basename(self.target)}-{self.step}.zip", **kwargs)

    def filled(self, command, bundle):
        """The words of `command` with the placeholders filled as the answer
        says: a setup of the catalog, the newest backup, this target, the
        bundle of the recorded digest; a word alone acts on this target."""
        slots = sorted(os.listdir(os.path.join(self.target, ".tolo-setup-system", "backups"))) if os.path.isdir(
            os.path.join(self.target, ".tolo-setup-system", "backups")) else []
        values = {"<setup>": "minimal", "<id>": "minimal", "<dir>": self.target,
                  "<absolute-directory>": self.target, "<ref>": slots[-1] if slots else "<ref>"}
        if bundle:
            values.update({"<bundle-file>": bundle[1], "<bundle-size>": bundle[-1]})
        for placeholder, value in values.items():
            command = command.replace(placeholder, value)
        words = command.split(" ")
        if "--target" not in words:
            words += ["--target", self.target]
        return words

    def harvest(self, state, drive):
        """For each report or change asked of the state, driven afresh (a
        copied target is not the one its records were made for), the
        commands its answer names, run in order as printed on what it left,
        must work."""
        for asked in ASKED:
            self.fresh()
            bundle = drive()
            answer = run(*asked, "--target", self.target)
            for named in named_commands(answer.out + answer.err):
                with self.subTest(state=state, asked=asked[0], named=named):
                    if named[0] == "pair":
                        plan, apply = (part.replace("<bundle-file>", bundle[1]).replace("<bundle-size>", bundle[-1])
                                       if bundle else part for part in named[1:])
                        self.step += 1
                        self.assertEqual(run_named_commands(plan, apply, self.tmp, f"named-{self.step}")["state"],
                                         "verified")
                    else:
                        result = run(*self.filled(named[1], bundle))
                        self.assertEqual((result.code, result.err), (0, ""), answer.out + answer.err)

    def test_every_named_command_runs_as_printed(self):
        def empty():
            return None

        def catalog():
            self.assertEqual(run("install", "baseline", "--target", self.target).code, 0)
            write(self.target, "AGENTS.md", "edited\n")

        def bundle_install(*road):
            def install():
                bundle = self.bundle({"AGENTS.md": b"# setup\n", "prompts/review.md": b"review\n"})
                self.change("install", *road, bundle=bundle)
                write(self.target, "prompts/review.md", "edited\n")
                return bundle
            return install

        def users_settings():
            write(self.target, "settings.json", USER_SETTINGS)
            bundle = self.bundle({"settings.json": b'{"model": "m"}\n'})
            self.change("install", bundle=bundle)
            return bundle

        def forward_contribution():
            write(self.target, "settings.json", USER_SETTINGS)
            self.step += 1
            bundle = contribution_bundle(self.tmp, {"settings.json": b'{"model": {"name": "m"}}\n',
                                                    "prompts/review.md": b"review\n"},
                                         {"settings.json": ("json/1", "model", USER_SETTINGS)},
                                         name=f"{os.path.basename(self.target)}-{self.step}.zip")
            self.change("install", "--recovery-mode", "forward", bundle=bundle)
            write(self.target, "prompts/review.md", "edited\n")
            return bundle

        def patched():
            self.assertEqual(run("install", "minimal", "--target", self.target).code, 0)
            self.change("patch_instruction_region", "--instruction-section", REGION)
            write(self.target, "AGENTS.md", "edited\n" + REGION)

        def detached():
            patched()
            self.change("detach_instruction_region")

        def removed():
            catalog()
            self.assertEqual(run("remove", "--target", self.target).code, 0)

        def forward_removed():
            bundle = self.bundle({"AGENTS.md": b"# setup\n", "prompts/review.md": b"review\n"})
            self.change("install", "--recovery-mode", "forward", bundle=bundle)
            self.change("remove", "--recovery-mode", "forward")
            return bundle

        def adopted():
            write(self.target, "AGENTS.md", "rules\n")
            stamp = {"schema_version": 1, "product_name": "olvent-tolo-setup", "build_version": "0.9.1",
                     "setup_id": "legacy", "canonical_target": self.target, "managed_files": {}}
            write(self.target, "OLVENT-TOLO-SETUP.json", json.dumps(stamp))

        states = {"an empty target": empty, "a catalog setup, edited": catalog,
                  "a bundle on the backup path, edited": bundle_install(),
                  "a bundle applied forward, edited": bundle_install("--recovery-mode", "forward"),
                  "the user's settings merged into": users_settings,
                  "a forward contribution, edited": forward_contribution,
                  "a patched region, edited": patched,
                  "a detached region": detached, "a removed setup": removed,
                  "a forward remove": forward_removed, "a stamp to adopt": adopted}
        for state, drive in states.items():
            self.harvest(state, drive)


if __name__ == "__main__":
    import unittest
    unittest.main()
