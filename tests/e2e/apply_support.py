"""Planning and applying configuration changes the way a caller does: plan,
save the plan object, apply it with its digest, and look at the target."""

import json
import os
import re
import shutil
import stat
import subprocess

import bundlegen as g
import support
from support import TempDirTest, run, write_file

RELEASE = "sha256:" + "7" * 64
EXPIRES = "2030-01-01T00:00:00.000Z"
CONTROL = ".tolo-setup-system"
STATE_FILE = "OLVENT-TOLO-PROVIDER.json"
REGION = ":::begin-qarn\nbe kind\n:::end-qarn\n"

_INFO = None
STRACE = shutil.which("strace")


def structured_refusal(host, target):
    """The refusal of a backup-path change over keys contributed forward to
    `host`, with the forward remove it names written out in full."""
    release = info()["provider_build_digest"]
    return ("this target has structured contributions that require forward recovery; "
            f"{host} holds keys a forward install contributed, and a forward remove takes them back: plan-operation "
            f"--target {target} --json --operation remove --recovery-mode forward --provider-release-digest "
            f"{release} --operation-id <operation-id> --expires-at <expires-at>, then apply-operation --target "
            f"{target} --json --plan <plan-file> --plan-digest <plan-digest> --provider-release-digest {release}; "
            "the placeholders are the caller's: <operation-id> a new operation identifier, <expires-at> a time to "
            "come such as 2030-01-01T00:00:00.000Z, <plan-file> a file holding the \"plan\" member of "
            "plan-operation's answer and <plan-digest> that answer's \"plan_digest\"")


def reinstall_road(target, hosts, bundle):
    """The road named past `hosts` files whose contributed keys no record
    names, with no backup of them from before: the forward install of
    `bundle` (its flags) planned again, then the forward remove, both
    written out in full."""
    release = info()["provider_build_digest"]
    flags = dict(zip(bundle[0::2], bundle[1::2]))
    named = (f"--bundle <bundle-file> --bundle-format {flags['--bundle-format']} --bundle-digest "
             f"{flags['--bundle-digest']} --artifact-digest {flags['--artifact-digest']} --bundle-size <bundle-size>")
    return ("the forward install that contributed them, planned again with the bundle it applied, records them again "
            f"where {'the file' if hosts == 1 else 'each file'} still holds what that install put there, and "
            f"a forward remove then takes them out: plan-operation --target {target} --json --operation install "
            f"--recovery-mode forward {named} --provider-release-digest {release} --operation-id <operation-id> "
            f"--expires-at <expires-at>, then apply-operation --target {target} --json --plan <plan-file> "
            f"--plan-digest <plan-digest> --provider-release-digest {release} {named}, then the same two with "
            "--operation remove, a new <operation-id> and no bundle; the placeholders are the caller's: <bundle-file> "
            "the bundle of that digest and <bundle-size> its size in bytes, <operation-id> a new operation "
            "identifier, <expires-at> a time to come such as 2030-01-01T00:00:00.000Z, <plan-file> a file holding the "
            "\"plan\" member of plan-operation's answer and <plan-digest> that answer's \"plan_digest\"")


def run_named_reinstall_road(answer, bundle_file, directory, claim=None):
    """The install and then the remove that `answer` names, run word for
    word with only the placeholders filled (with `claim`, the bundle flags,
    its format and digests too); gives the two applies' answers."""
    found = re.search(r"(plan-operation .*?), then (apply-operation .*?), then the same two with --operation remove, "
                      r"a new <operation-id> and no bundle; the placeholders", answer)
    size = str(os.path.getsize(bundle_file))
    filled = {"<bundle-file>": bundle_file, "<bundle-size>": size}
    if claim:
        flags = dict(zip(claim[0::2], claim[1::2]))
        filled.update({"<bundle-format>": flags["--bundle-format"], "<bundle-digest>": flags["--bundle-digest"],
                       "<artifact-digest>": flags["--artifact-digest"]})
    install = []
    for i in (1, 2):
        command = found.group(i)
        for placeholder, value in filled.items():
            command = command.replace(placeholder, value)
        install.append(command)
    without_bundle = re.compile(r" --bundle \S+ --bundle-format \S+ --bundle-digest \S+ --artifact-digest \S+ "
                                r"--bundle-size \S+")
    remove = [without_bundle.sub("", found.group(i)).replace("--operation install", "--operation remove")
              for i in (1, 2)]
    return [run_named_commands(*commands, directory, operation_id)
            for commands, operation_id in ((install, "op-again"), (remove, "op-remove"))]


def run_named_commands(plan_command, apply_command, directory, operation_id):
    """plan_command, then apply_command with the plan it gave, each run word
    for word with only the placeholders filled; gives the apply's answer."""
    planned = run(*plan_command.replace("<operation-id>", operation_id).replace("<expires-at>", EXPIRES).split(" "))
    assert (planned.code, planned.err) == (0, ""), planned
    answer = json.loads(planned.out)
    assert answer["state"] == "planned", answer
    plan_file = os.path.join(directory, operation_id + ".json")
    with open(plan_file, "w") as f:
        json.dump(answer["plan"], f)
    applied = run(*apply_command.replace("<plan-file>", plan_file).replace("<plan-digest>", answer["plan_digest"])
                  .split(" "))
    assert (applied.code, applied.err) == (0, ""), applied
    return json.loads(applied.out)


def run_named_forward_remove(refusal, directory, operation_id):
    """The two commands `refusal` names, run word for word with only the
    placeholders filled; gives the apply's answer."""
    found = re.search(r"(plan-operation .*?), then (apply-operation .*?); the placeholders", refusal)
    return run_named_commands(found.group(1), found.group(2), directory, operation_id)


def ptrace_refusal():
    """Why the program cannot be run under strace here, or None."""
    if STRACE is None:
        return "strace is not installed"
    probe = subprocess.run([STRACE, "-f", "-qq", "-o", "/dev/null", "true"], capture_output=True)
    if probe.returncode != 0:
        return "ptrace is not permitted here: " + probe.stderr.decode(errors="replace").strip()
    return None


def traced_run(args, inject, trace="fsync,fdatasync"):
    """The program run under strace with `inject` (for example
    "fsync:signal=KILL:when=3" or "fsync:error=EIO:when=3"); gives the
    completed process."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
           "ASAN_OPTIONS": "detect_leaks=0"}
    return subprocess.run([STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + trace, "-e", "inject=" + inject,
                           support.BIN, *args], capture_output=True, env=env, timeout=120)


def strace_log(path):
    """What strace has written to its log so far ("" before it opens it)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def stopped_pids(log_text):
    """The processes a strace log shows stopped by an injected SIGSTOP."""
    return [int(pid) for pid in re.findall(r"^(\d+) +--- stopped by SIGSTOP ---$", log_text, re.M)]


def info():
    global _INFO
    if _INFO is None:
        _INFO = json.loads(run("provider-info").out)
    return _INFO


def snapshot(root, skip_backups=False):
    """Every entry under root: kind, permission bits and content or link text.
    With skip_backups the backup pool is left out and the lock file's holder
    line is not compared (only that the file is there, with its mode)."""
    entries = {}
    for base, dirs, files in os.walk(root):
        rel_base = os.path.relpath(base, root)
        if skip_backups and rel_base == CONTROL and "backups" in dirs:
            dirs.remove("backups")
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("dir", stat.S_IMODE(st.st_mode))
            elif not stat.S_ISREG(st.st_mode):
                # A FIFO is never opened: a read would wait for a writer.
                entries[rel] = ("special", stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
            elif skip_backups and rel == os.path.join(CONTROL, "target.lock"):
                entries[rel] = ("file", stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    entries[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return entries


def write(root, rel, data, mode=None):
    write_file(os.path.join(root, rel), data, mode)


def read(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        return f.read()


def make_bundle(directory, files, modes=None, name="bundle.zip"):
    """A valid bundle declaring `files` ({path: bytes}) with `modes`
    ({path: mode}, 0o644 otherwise); gives the five bundle flags."""
    manifest = g.manifest_for(info()["projection_profile"], files)
    for entry in manifest["files"]:
        entry["mode"] = (modes or {}).get(entry["path"], 0o644)
    data, manifest = g.build(manifest, files)
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return ["--bundle", path, "--bundle-format", g.FORMAT, "--bundle-digest", manifest["bundle_digest"],
            "--artifact-digest", g.digest(data), "--bundle-size", str(len(data))]


def plan_digest(plan):
    """The plan digest, computed apart from the program."""
    return g.digest(b"qarn:provider-plan:v3\x00" + g.canonical(plan))


def plan_operation(target, operation, *extra, operation_id="op-1", expires=EXPIRES, env=None):
    """plan-operation's planned answer for `target`; AssertionError otherwise."""
    result = run("plan-operation", "--target", target, "--json", "--operation", operation,
                 "--provider-release-digest", RELEASE, "--operation-id", operation_id, "--expires-at", expires,
                 *extra, env=env)
    answer = json.loads(result.out) if result.code == 0 and not result.err else None
    if not answer or answer.get("state") != "planned":
        raise AssertionError(f"plan-operation {operation} was not planned: {result.out}{result.err}")
    return answer


def apply_command(target, answer, plan_path, *extra):
    """apply-operation's arguments for a planned answer, its plan saved at plan_path."""
    with open(plan_path, "w") as f:
        json.dump(answer["plan"], f)
    return ["apply-operation", "--target", target, "--json", "--plan", plan_path, "--plan-digest",
            answer["plan_digest"], "--provider-release-digest", RELEASE, *extra]


class ApplyTest(TempDirTest):
    """A target directory in self.target and helpers to plan and apply."""

    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "target")
        os.mkdir(self.target)

    def plan(self, operation, *extra, operation_id="op-1", expires=EXPIRES):
        result = run("plan-operation", "--target", self.target, "--json", "--operation", operation,
                     "--provider-release-digest", RELEASE, "--operation-id", operation_id, "--expires-at", expires,
                     *extra)
        self.assertEqual((result.code, result.err), (0, ""))
        answer = json.loads(result.out)
        self.assertEqual(answer.get("state"), "planned", answer)
        return answer

    def save_plan(self, plan, name="plan.json"):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            json.dump(plan, f)
        return path

    def apply_args(self, answer, *extra, name="plan.json"):
        return ["apply-operation", "--target", self.target, "--json", "--plan", self.save_plan(answer["plan"], name),
                "--plan-digest", answer["plan_digest"], "--provider-release-digest", RELEASE, *extra]

    def apply(self, answer, *extra):
        """The apply's answer, checked to be one JSON document on stdout."""
        result = run(*self.apply_args(answer, *extra))
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertTrue(result.out.endswith("\n"))
        return json.loads(result.out)

    def recover(self):
        result = run("recover-operation", "--target", self.target, "--json")
        self.assertEqual((result.code, result.err), (0, ""))
        return json.loads(result.out)

    def state(self):
        return json.loads(read(self.target, STATE_FILE))

    def reset_target(self, image):
        """Puts an image taken with shutil.copytree back at self.target."""
        shutil.rmtree(self.target)
        shutil.copytree(image, self.target, symlinks=True)
