"""The release archives the project makes for its own release catalog: every
archive the generator writes must have the size and SHA-256 digest that the
catalog's data file (and so the compiled-in catalog) states, and the Linux
build must unpack to a program that runs."""

import hashlib
import io
import os
import subprocess
import sys
import tarfile
import zipfile

from support import TempDirTest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
GENERATOR = os.path.join(ROOT, "scripts", "make-release-archives")
CATALOG = os.path.join(ROOT, "tolo-setup-system", "embedded", "releases.txt")


def catalog_builds():
    """(version, platform, file name, kind, entry member, size, digest) per build."""
    builds, version = [], None
    with open(CATALOG, encoding="utf-8") as handle:
        for line in handle:
            fields = line.split()
            if fields[:1] == ["release"]:
                version = fields[1]
            elif fields[:1] == ["build"]:
                _, platform, name, kind, entry, size, digest = fields
                builds.append((version, platform, name, int(kind), entry, int(size), digest))
    return builds


class ReleaseArchivesTest(TempDirTest):
    def generate(self, *args):
        return subprocess.run([sys.executable, GENERATOR, *args, self.tmp], capture_output=True, text=True,
                              check=True, timeout=120)

    def test_archives_hash_to_the_catalog(self):
        self.generate()
        builds = catalog_builds()
        self.assertEqual([b[0] for b in builds], ["1.2.0"] * 6 + ["1.0.0"] * 6)
        for version, platform, name, kind, entry, size, digest in builds:
            with self.subTest(version=version, platform=platform):
                with open(os.path.join(self.tmp, "v" + version, name), "rb") as handle:
                    data = handle.read()
                self.assertEqual(len(data), size)
                self.assertEqual("sha256:" + hashlib.sha256(data).hexdigest(), digest)
                if kind == 1:
                    members = tarfile.open(fileobj=io.BytesIO(data), mode="r:gz")
                    self.assertEqual([(m.name, m.type) for m in members], [("tolo", tarfile.DIRTYPE),
                                                                          (entry, tarfile.REGTYPE)])
                else:
                    with zipfile.ZipFile(io.BytesIO(data)) as archive:
                        self.assertEqual(archive.namelist(), [entry])
                        self.assertIsNone(archive.testzip())

    def test_one_build_unpacks_to_a_program_that_reports_itself(self):
        out = self.generate("--release", "1.0.0", "--platform", "linux/x86_64")
        path = os.path.join(self.tmp, "v1.0.0", "tolo-linux-x64.tar.gz")
        self.assertEqual(out.stdout, path + "\n")
        self.assertEqual(os.listdir(self.tmp), ["v1.0.0"])
        with open(path, "rb") as handle:
            tarfile.open(fileobj=io.BytesIO(handle.read()), mode="r:gz").extractall(self.tmp)
        program = os.path.join(self.tmp, "tolo", "tolo")
        self.assertTrue(os.access(program, os.X_OK))
        run = subprocess.run([program, "a", "b c"], capture_output=True, text=True, timeout=60,
                             env={"TOLO_CODING_AGENT_DIR": "/home/x/.tolo/agent", "PATH": "/usr/bin:/bin"})
        self.assertEqual(run.stdout, "tolo 1.0.0\nTOLO_CODING_AGENT_DIR=/home/x/.tolo/agent\n"
                                     "argument: a\nargument: b c\n")
