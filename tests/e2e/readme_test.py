"""The README's walkthroughs run as written.

The shell blocks of the walkthrough sections are joined into one script and
run with bash from a directory laid out like a fresh clone after the first
set-up command: build/tolo-setup-system is the program under test, scripts/
and tests/ are the project's own. Every block stops the script on a failed
command or a jq -e check that does not hold; the output is then compared
where the README says what it prints.
"""

import os
import re
import shutil
import subprocess
import unittest

from support import BIN, TempDirTest, run

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def walkthrough_script():
    """The ```sh blocks of the sections headed "Walkthrough", in order."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    blocks = []
    for section in re.split(r"^## ", text, flags=re.M):
        if section.startswith("Walkthrough"):
            blocks += re.findall(r"^```sh\n(.*?)^```$", section, flags=re.M | re.S)
    return "\n".join(blocks)


class ReadmeWalkthroughTest(TempDirTest):
    def test_walkthroughs_run_as_written(self):
        script = walkthrough_script()
        self.assertIn("apply-operation", script)
        self.assertIn("rollback --to", script)
        self.assertIn("--operation software_remove --software-version", script)
        self.assertIsNotNone(shutil.which("jq"), "scripts/install-deps installs jq")
        clone = os.path.join(self.tmp, "clone")
        os.makedirs(os.path.join(clone, "build"))
        os.symlink(os.path.abspath(BIN), os.path.join(clone, "build", "tolo-setup-system"))
        for name in ("scripts", "tests"):
            os.symlink(os.path.join(ROOT, name), os.path.join(clone, name))
        scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(scratch)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", "TMPDIR": scratch}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        proc = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=clone, env=env,
                              capture_output=True, timeout=600)
        out = proc.stdout.decode("utf-8", "surrogateescape")
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode("utf-8", "surrogateescape"))

        (work,) = os.listdir(scratch)
        target = os.path.join(scratch, work, "target")
        prefix = os.path.join(scratch, work, "prefix")
        with open(os.path.join(target, "skills", "hello", "SKILL.md"), "rb") as f:
            self.assertEqual(f.read(), b"# hello\n\nSay hello before you start.\n")
        self.assertIn('{"state":"managed","drift_state":"clean","written_paths":["skills/hello/SKILL.md"]}\n', out)
        self.assertIn(f"tolo under {prefix}:\n\n    1.0.0\n  * 1.2.0\n\n  {prefix}/bin/tolo runs 1.2.0\n", out)
        launched = [f"tolo {version}\nTOLO_CODING_AGENT_DIR={target}\nargument: --hello\n"
                    for version in ("1.2.0", "1.0.0")]
        first = out.index(launched[0])
        self.assertGreater(out.index(launched[1]), first)
        # software_remove took 1.2.0 off; 1.0.0 stays exposed.
        removed = f"tolo under {prefix}:\n\n  * 1.0.0\n\n  {prefix}/bin/tolo runs 1.0.0\n"
        self.assertGreater(out.index(removed), out.index(launched[1]))
        self.assertEqual(sorted(os.listdir(prefix)), [".olvent-software", "1.0.0", "bin"])


class ReadmeHelpTest(unittest.TestCase):
    def test_status_help_as_the_readme_says(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            text = " ".join(f.read().split())
        self.assertIn("(`status --json --help` for the protocol's `status`; plain `status` is the maintenance "
                      "command, which takes no `--help`)", text)
        r = run("status", "--json", "--help")
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertTrue(r.out.startswith("status\n\n  Report the target's current state."), r.out)
        self.assertIn("\n  --json\n", r.out)
        r = run("status", "--help")
        self.assertEqual((r.code, r.out, r.err),
                         (1, "", "tolo-setup-system: provider_unavailable: --help is not an argument of status\n"))


if __name__ == "__main__":
    unittest.main()
