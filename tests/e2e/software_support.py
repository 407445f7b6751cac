"""Installing the agent's program under a prefix the way a caller does: the
release archives the project's own generator writes, software plans made
and applied through the command line, and views of what lies under the
prefix computed here apart from the program (tree and prefix digests with
hashlib, the program's tree read out of the archive with tarfile, the store
read with the sqlite3 tool)."""

import atexit
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
from functools import lru_cache

from apply_support import RELEASE, ApplyTest, plan_digest
from support import run

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "../../scripts/make-release-archives")
COMMAND = "tolo"
MEMBER = "tolo/tolo"
PLATFORM = "linux/x86_64"
CONTROL = ".tolo-setup-system"
STORE = ".olvent-software"
SQLITE3 = shutil.which("sqlite3")
INCONSISTENT = "software record, content or directory identity is inconsistent; recorded objects were preserved"

_ARCHIVES = {}
_ARCHIVE_DIR = None


def archive(version):
    """The generator's linux/x86_64 archive of `version`, written once per
    test process."""
    global _ARCHIVE_DIR
    if version not in _ARCHIVES:
        if _ARCHIVE_DIR is None:
            _ARCHIVE_DIR = tempfile.mkdtemp(prefix="tolo-archives-")
            # Gone with the process, as every other temporary directory of a test is.
            atexit.register(shutil.rmtree, _ARCHIVE_DIR, True)
        out = subprocess.run([GENERATOR, "--release", version, "--platform", PLATFORM, _ARCHIVE_DIR],
                             capture_output=True, check=True)
        _ARCHIVES[version] = out.stdout.decode().strip()
    return _ARCHIVES[version]


def frame(data):
    if isinstance(data, str):
        data = data.encode()
    return len(data).to_bytes(8, "big") + data


def tree_entries(root, excluded=()):
    """(path, kind, mode, raw payload) of every entry below `root` in walk
    order: the root first, names sorted bytewise in each directory, a
    directory before what it holds; top-level names in `excluded` left out."""
    entries = []

    def walk(directory, rel):
        st = os.lstat(directory)
        entries.append((rel, "directory", stat.S_IMODE(st.st_mode), b""))
        names = sorted(os.listdir(os.fsencode(directory)))
        for raw in names:
            name = os.fsdecode(raw)
            if not rel and name in excluded:
                continue
            path = os.path.join(directory, name)
            child = f"{rel}/{name}" if rel else name
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode):
                walk(path, child)
            elif stat.S_ISLNK(st.st_mode):
                entries.append((child, "link", stat.S_IMODE(st.st_mode), os.readlink(path).encode()))
            else:
                with open(path, "rb") as f:
                    entries.append((child, "file", stat.S_IMODE(st.st_mode), hashlib.sha256(f.read()).digest()))

    walk(root, "")
    return entries


def hash_entries(domain, entries, head=b""):
    h = hashlib.sha256(frame(domain) + head)
    for path, kind, mode, payload in entries:
        h.update(frame(path) + frame(kind) + frame(mode.to_bytes(4, "big")) + frame(payload))
    return "sha256:" + h.hexdigest()


def stage_digest(tree):
    return hash_entries("olvent:software-stage:v1", tree_entries(tree))


def prefix_digest(prefix):
    if not os.path.lexists(prefix):
        return "sha256:" + hashlib.sha256(frame("olvent:software-prefix:v1") + frame("absent")).hexdigest()
    return hash_entries("olvent:software-prefix:v1", tree_entries(prefix, (CONTROL, STORE)), frame("present"))


def scope_digest(prefix, left_out=(), receipt_trees=()):
    """The operation-scope digest of a prefix that has a bin: every entry
    outside the control directory, the store, `left_out` and the top-level
    trees of `receipt_trees`, each directory followed by its device and
    inode."""
    h = hashlib.sha256(frame("olvent:software-operation-scope:v1"))

    def walk(rel):
        path = os.path.join(prefix, rel)
        for name in sorted(os.listdir(os.fsencode(path))):
            child = f"{rel}/{os.fsdecode(name)}" if rel else os.fsdecode(name)
            if child in (CONTROL, STORE) or child in left_out or child in receipt_trees:
                continue
            full = os.path.join(prefix, child)
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                directory(child, stat.S_IMODE(st.st_mode), st)
                walk(child)
                continue
            if stat.S_ISLNK(st.st_mode):
                kind, payload = "link", os.readlink(full).encode()
            else:
                with open(full, "rb") as f:
                    kind, payload = "file", hashlib.sha256(f.read()).digest()
            h.update(frame(child) + frame(kind) + frame(stat.S_IMODE(st.st_mode).to_bytes(4, "big")) + frame(payload))

    def directory(rel, mode, st):
        h.update(frame(rel) + frame("directory") + frame(mode.to_bytes(4, "big")) + frame(b"") +
                 frame(st.st_dev.to_bytes(8, "big")) + frame(st.st_ino.to_bytes(8, "big")))

    directory("", stat.S_IMODE(os.lstat(prefix).st_mode), os.lstat(prefix))
    walk("")
    return "sha256:" + h.hexdigest()


def receipt_entries(tree):
    """A tree's entries as a receipt lists them."""
    return [{"path": p, "kind": k, "mode": m, "payload": v.hex() if k == "file" else v.decode()}
            for p, k, m, v in tree_entries(tree)]


@lru_cache(maxsize=None)
def archive_digest(version):
    with open(archive(version), "rb") as f:
        return "sha256:" + hashlib.sha256(f.read()).hexdigest()


@lru_cache(maxsize=None)
def archive_tree(version):
    """The entries the archive of `version` holds: {path: (kind, mode, bytes)}."""
    members = {}
    with tarfile.open(archive(version), "r:gz") as tar:
        for member in tar.getmembers():
            name = member.name.rstrip("/")
            if member.isdir():
                members[name] = ("directory", member.mode, b"")
            else:
                members[name] = ("file", member.mode, tar.extractfile(member).read())
    return members


def installed_tree(tree):
    """What lies below a version tree, in the form of archive_tree."""
    found = {}
    for path, kind, mode, _ in tree_entries(tree)[1:]:
        data = b""
        if kind == "file":
            with open(os.path.join(tree, path), "rb") as f:
                data = f.read()
        found[path] = (kind, mode, data)
    return found


def program_bytes(version):
    return archive_tree(version)[MEMBER][2]


def manifest_bytes(version):
    digest = "sha256:" + hashlib.sha256(program_bytes(version)).hexdigest()
    return json.dumps({"schema_version": 1, "version": version, "executable": f"{version}/{MEMBER}",
                       "executable_sha256": digest}, separators=(",", ":")).encode()


def view_below(prefix, rel):
    """What stands at `rel` under the prefix and below it, in the form of
    archive_tree, its paths starting with `rel`."""
    path = os.path.join(prefix, rel)
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode):
        with open(path, "rb") as f:
            return {rel: ("file", stat.S_IMODE(st.st_mode), f.read())}
    found = {rel: ("directory", stat.S_IMODE(st.st_mode), b"")}
    found.update({f"{rel}/{p}": v for p, v in installed_tree(path).items()})
    return found


def _edited_executable(prefix, version):
    with open(os.path.join(prefix, version, MEMBER), "ab") as f:
        f.write(b"echo updated in place\n")
    return view_below(prefix, version)


def _added_file(prefix, version):
    path = os.path.join(prefix, version, "notes.txt")
    with open(path, "wb") as f:
        f.write(b"mine\n")
    os.chmod(path, 0o644)
    return view_below(prefix, version)


def _replaced_manifest(prefix, version):
    path = os.path.join(prefix, "bin", ".tolo.manifest.json")
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(b"not a manifest\n")
    return {}


def _deleted(rel):
    def damage(prefix, version):
        os.unlink(os.path.join(prefix, rel))
        return {}
    return damage


def _command_a_file(prefix, version):
    path = os.path.join(prefix, "bin", COMMAND)
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(b"#!/bin/sh\necho mine\n")
    os.chmod(path, 0o755)
    return {"bin": ("directory", 0o700, b""), **view_below(prefix, "bin/tolo")}


# Accidents that befall an installed version, by what they change: each
# changes `version` under the prefix and gives what a repair must set aside
# (the user's bytes, in the form of archive_tree, by their path below the
# set-aside directory), {} when nothing is the user's.
DAMAGES = {
    "the executable edited": _edited_executable,
    "a file added to the tree": _added_file,
    "the manifest replaced": _replaced_manifest,
    "the version file deleted": _deleted("bin/.tolo.version"),
    "the command deleted": _deleted("bin/tolo"),
    "the command replaced by a file": _command_a_file,
}

SET_ASIDE = re.compile(r"(.*)/\.tolo-setup-system/set-aside/(replaced|removing)-tolo-\d+-\d+-\d+")


def set_aside_view(prefix, answer):
    """The answer's set-aside directory, which must be the only one under the
    prefix, in the form of archive_tree; {} when the answer names none."""
    if "set_aside" not in answer:
        return {}
    match = SET_ASIDE.fullmatch(answer["set_aside"])
    assert match and match.group(1) == prefix, answer["set_aside"]
    assert os.listdir(os.path.join(prefix, CONTROL)) == ["set-aside"]
    assert os.listdir(os.path.join(prefix, CONTROL, "set-aside")) == [os.path.basename(answer["set_aside"])]
    return installed_tree(answer["set_aside"])


def store_rows(prefix, sql):
    """The rows of `sql` on a copy of the prefix's store (so that a journal a
    killed run left is rolled back in the copy, never in the prefix); none
    from a store whose schema was never committed, which holds nothing."""
    with tempfile.TemporaryDirectory(prefix="tolo-store-") as copy:
        source = os.path.join(prefix, STORE)
        for name in ("records.sqlite3", "records.sqlite3-journal"):
            if os.path.exists(os.path.join(source, name)):
                shutil.copy(os.path.join(source, name), os.path.join(copy, name))
        database = os.path.join(copy, "records.sqlite3")
        if not os.path.exists(database):
            return []
        out = subprocess.run([SQLITE3, "-json", database, sql], capture_output=True)
        if out.returncode != 0:
            tables = subprocess.run([SQLITE3, database, "SELECT count(*) FROM sqlite_schema"], capture_output=True,
                                    check=True)
            if tables.stdout.strip() == b"0":
                return []
            out.check_returncode()
        text = out.stdout.decode().strip()
        return json.loads(text) if text else []


def prefix_state(prefix):
    """Each entry under the prefix outside its store's directory (identity,
    mode, and bytes or link text), and the store's rows."""
    found = {}
    for directory, dirs, files in os.walk(prefix):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            value = os.readlink(path) if stat.S_ISLNK(st.st_mode) else b""
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    value = f.read()
            found[os.path.relpath(path, prefix)] = (st.st_ino, st.st_mode, value)
        if directory == prefix and STORE in dirs:
            dirs.remove(STORE)
    return found, store_rows(prefix, "SELECT kind, version, hex(payload) FROM records UNION ALL "
                                     "SELECT id, active, hex(outcome) FROM operations ORDER BY 1, 2")


class SoftwareTest(ApplyTest):
    """A target in self.target and a prefix path in self.prefix (not created)."""

    def setUp(self):
        super().setUp()
        if SQLITE3 is None:
            self.skipTest("the sqlite3 tool is not installed")
        self.prefix = os.path.join(self.tmp, "prefix")

    def software_plan(self, operation, version=None, operation_id="op-1", prefix=None, expires=None):
        extra = ["--prefix", prefix or self.prefix]
        if version:
            extra += ["--software-version", version]
        if expires:
            return self.plan(operation, *extra, operation_id=operation_id, expires=expires)
        return self.plan(operation, *extra, operation_id=operation_id)

    def software_args(self, answer, version, name="software-plan.json", prefix=None, artifacts=None):
        artifacts = [archive(version)] if artifacts is None else artifacts
        extra = ["--prefix", prefix or self.prefix]
        for path in artifacts:
            extra += ["--software-artifact", path]
        return self.apply_args(answer, *extra, name=name)

    def cancel_args(self, args):
        """The same plan's arguments with --cancel, without its artifact."""
        kept = [a for k, a in enumerate(args) if a != "--software-artifact" and
                (k == 0 or args[k - 1] != "--software-artifact")]
        return kept + ["--cancel"]

    def with_operation_id(self, answer, operation_id):
        """The same plan under another operation identifier, its digest
        computed here."""
        plan = dict(answer["plan"], operation_id=operation_id)
        return dict(answer, plan=plan, plan_digest=plan_digest(plan))

    def expected_answer(self, answer, operation, version, files=2):
        return {"state": "verified", "recovered": [], "operation": operation, "command": COMMAND,
                "version": version, "entry_point": "bin/tolo", "executable": os.path.join(self.prefix, "bin/tolo"),
                "files": files, "plan_digest": answer["plan_digest"]}

    def install(self, version, operation="software_install", operation_id="op-1"):
        """Plans and applies an install (or update) of `version`; gives the plan."""
        answer = self.software_plan(operation, version, operation_id=operation_id)
        result = run(*self.software_args(answer, version, name=f"{operation_id}.json"))
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), self.expected_answer(answer, operation, version))
        return answer

    def launch_output(self, *args):
        result = run("launch", "--target", self.target, "--json", "--prefix", self.prefix, "--", *args)
        return result

    def assert_exposes(self, version, installed, extra=()):
        """The prefix holds exactly the `installed` version trees, each the
        archive's tree (and the top-level names `extra`), and bin exposes
        `version`; the store holds exactly their receipts, matching their
        trees, and no step record; launch runs the exposed version."""
        names = sorted(os.listdir(self.prefix))
        self.assertEqual(names, sorted([STORE, "bin", *installed, *extra]))
        for v in installed:
            self.assertEqual(installed_tree(os.path.join(self.prefix, v)), archive_tree(v), v)
        self.assert_members(version)

        self.assertEqual(store_rows(self.prefix, "SELECT kind, command, version FROM records ORDER BY version"),
                         [{"kind": "receipt", "command": COMMAND, "version": v} for v in sorted(installed)])
        for v in installed:
            tree = os.path.join(self.prefix, v)
            receipt = json.loads(store_rows(
                self.prefix, f"SELECT CAST(payload AS TEXT) AS p FROM records WHERE version='{v}'")[0]["p"])
            st = os.lstat(tree)
            root = os.lstat(self.prefix)
            self.assertEqual(receipt, {
                "schema_version": 1, "command": COMMAND, "version": v, "member": MEMBER,
                "artifact_sha256": archive_digest(v),
                "tree_digest": stage_digest(tree), "entries": receipt_entries(tree),
                "root_identity": {"device": root.st_dev, "inode": root.st_ino},
                "tree_identity": {"device": st.st_dev, "inode": st.st_ino}})
        self.assertEqual(store_rows(self.prefix, "SELECT count(*) AS n FROM operations WHERE active=1"), [{"n": 0}])
        self.assert_launches(version)

    def assert_members(self, version):
        """bin holds the three members of `version` and nothing else."""
        bin_dir = os.path.join(self.prefix, "bin")
        self.assertEqual(sorted(os.listdir(bin_dir)), [".tolo.manifest.json", ".tolo.version", "tolo"])
        self.assertEqual(os.readlink(os.path.join(bin_dir, "tolo")), os.path.join(self.prefix, version, MEMBER))
        for name, data in ((".tolo.version", version.encode()), (".tolo.manifest.json", manifest_bytes(version))):
            path = os.path.join(bin_dir, name)
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)

    def assert_launches(self, version):
        launched = self.launch_output("hello")
        self.assertEqual((launched.code, launched.err), (0, ""))
        self.assertEqual(launched.out, f"tolo {version}\nTOLO_CODING_AGENT_DIR={self.target}\nargument: hello\n")
