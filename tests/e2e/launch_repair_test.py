"""What a refused launch names as the repair of the exposure, run exactly as
the answer writes it: a rollback when bin holds nothing and a version is
installed, the install of the version bin names when something of the
exposure is left or in the way; then launch starts that version."""

import json
import os
import re
import shutil
import unittest

from apply_support import EXPIRES, RELEASE
from software_support import SoftwareTest, archive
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


def take_bin(test):
    shutil.rmtree(os.path.join(test.prefix, "bin"))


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


if __name__ == "__main__":
    unittest.main()
