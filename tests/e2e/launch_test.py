"""launch as a caller meets it: a prefix laid out by hand, the exposed
program started with the arguments after "--" byte for byte, the agent's
home variable set and the program's exit status passed through; and every
refusal, as the refusal envelope on standard output with exit status 0,
changing nothing on disk."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import support
from prefix_support import expose, install_version, manifest_bytes, sha256_text
from support import TempDirTest, run, write_file

# Preloaded to switch bin/tolo between the verification and the start (see
# tests/support/switch_before_start.c).
SWITCH_LIBRARY = os.environ.get("TOLO_SWITCH_LIBRARY",
                                os.path.join(os.path.dirname(support.BIN), "tests/libswitch-before-start.so"))

# Records what it was started with: the arguments on standard output, each
# ended by a zero byte; its environment, $0 and ignored signals in $REPORT.
SCRIPT = b"""#!/bin/sh
printf '%s\\0' "$@"
{
  printf 'count=%s\\n' "$#"
  printf 'dir=%s\\n' "$TOLO_CODING_AGENT_DIR"
  printf 'home=%s\\n' "$HOME"
  printf 'extra=%s\\n' "$EXTRA"
  printf 'zero=%s\\n' "$0"
  grep '^SigIgn:' /proc/$$/status
} > "$REPORT"
exit "${EXIT_WITH:-0}"
"""

SIGPIPE_BIT = 1 << (13 - 1)

# Each program below prints what it sees as name=value lines. The
# descriptors a shell passes on are those a child of it lists: 0, 1 and 2,
# and 3, the listing's own.
SHELL_PROGRAM = b"""#!/bin/sh
printf 'zero=%s\\n' "$0"
printf 'dir=%s\\n' "$(dirname "$0")"
printf 'base=%s\\n' "$(basename "$0")"
printf 'fds=%s\\n' "$(ls /proc/self/fd | tr '\\n' ' ')"
"""

PYTHON_PROGRAM = b"""#!/usr/bin/env python3
import argparse, os
print("file=" + __file__)
print("prog=" + argparse.ArgumentParser().prog)
with open(os.path.join(os.path.dirname(os.path.realpath(__file__)), "beside.txt")) as f:
    print("beside=" + f.read())
"""

# Run by /bin/sh, having no "#!" line.
PLAIN_PROGRAM = b"""printf 'zero=%s\\n' "$0"
printf 'args=%s\\n' "$*"
"""

# Compiled with the system's compiler; lists its descriptors but the listing's own.
NATIVE_SOURCE = rb"""
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n < 0 ? 0 : n] = 0;
  printf("zero=%s\nexe=%s\nexecfn=%s\nfds=", argv[0], exe, (const char*)getauxval(AT_EXECFN));
  DIR* fds = opendir("/proc/self/fd");
  for (struct dirent* e; (e = readdir(fds)) != NULL;)
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(fds)) printf("%s ", e->d_name);
  printf("\n");
  return 0;
}
"""

# Says which it is and its $0: the verified one, or the one put in its way.
WHICH_SOURCE = rb"""
#include <stdio.h>
int main(int argc, char** argv) {
  (void)argc;
  printf("%s zero=%s\n", WHICH, argv[0]);
  return 0;
}
"""
WHICH_SCRIPT = b"""#!/bin/sh
printf '%s zero=%s\\n' WHICH "$0"
"""


def file_digest(path):
    with open(path, "rb") as f:
        return sha256_text(f.read())


def disk_state(root):
    """Every entry under `root` with its kind, identity, mode and time, and
    a regular file's bytes or a link's target; a FIFO is never opened."""
    state = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            value = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    value = f.read()
            elif stat.S_ISLNK(st.st_mode):
                value = os.readlink(path)
            state[path] = (st.st_mode, st.st_ino, st.st_nlink, st.st_mtime_ns, value)
    return state


class LaunchTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.fresh("p")

    def fresh(self, name):
        """A new prefix with 1.2.0 installed and exposed, in its own directory."""
        root = os.path.join(self.tmp, name)
        self.prefix = os.path.join(root, "p")
        self.target = os.path.join(root, "target")
        self.report = os.path.join(root, "report")
        self.command = os.path.join(self.prefix, "bin", "tolo")
        self.manifest = os.path.join(self.prefix, "bin", ".tolo.manifest.json")
        self.executable = install_version(self.prefix, "1.2.0", SCRIPT)
        expose(self.prefix, "1.2.0")

    def launch(self, *args, target=None, env=None):
        full_env = {"REPORT": self.report}
        full_env.update(env or {})
        return run("launch", "--target", target or self.target, "--json", "--prefix", self.prefix, "--", *args,
                   env=full_env)

    def native(self, source, *options):
        """The bytes of `source` compiled with the system's compiler."""
        cc = shutil.which("cc")
        if cc is None:
            self.skipTest("no C compiler to build a native program")
        path = os.path.join(self.tmp, "native.c")
        binary = os.path.join(self.tmp, "native")
        write_file(path, source)
        subprocess.run([cc, *options, "-o", binary, path], check=True)
        with open(binary, "rb") as f:
            return f.read()

    def reported(self):
        with open(self.report) as f:
            return dict(line.split("=", 1) if "=" in line else line.split(":\t", 1) for line in f.read().splitlines())


class Started(LaunchTest):
    def test_arguments_environment_and_exit_status_pass_through(self):
        args = ["--", "--help", "", "a b", "-x", "line\nbreak", "\u00fcn\u00efcode", "--target", "/elsewhere"]
        r = self.launch(*args, target="relative/not-there",
                        env={"EXIT_WITH": "42", "EXTRA": "kept", "TOLO_CODING_AGENT_DIR": "/inherited"})
        self.assertEqual(r.code, 42)
        self.assertEqual(r.err, "")
        self.assertEqual(r.out, "".join(a + "\0" for a in args))
        seen = self.reported()
        self.assertEqual(seen["dir"], "relative/not-there")
        self.assertEqual(seen["extra"], "kept")
        self.assertEqual(seen["home"], "/nonexistent")
        self.assertEqual(seen["zero"], self.command)
        self.assertEqual(int(seen["SigIgn"], 16) & SIGPIPE_BIT, 0)

    def test_no_arguments_after_the_separator_or_no_separator(self):
        for args in (["launch", "--target", self.target, "--json", "--prefix", self.prefix, "--"],
                     ["launch", "--target", self.target, "--json", "--prefix", self.prefix]):
            r = run(*args, env={"REPORT": self.report})
            self.assertEqual((r.code, r.err), (0, ""), args)
            self.assertEqual(self.reported()["count"], "0")

    def test_what_the_started_program_sees(self):
        """Each kind of program sees the command path as its own name, finds
        the files beside its real path, and holds no descriptor but 0, 1, 2.
        A native program is started from the file that was hashed, which the
        kernel then names /dev/fd/N as the file it executed."""
        native_program = self.native(NATIVE_SOURCE)
        command, executable, bin_dir = self.command, self.executable, os.path.dirname(self.command)
        cases = [
            ("shell script", SHELL_PROGRAM, [],
             {"zero": command, "dir": bin_dir, "base": "tolo", "fds": "0 1 2 3"}),
            ("python script", PYTHON_PROGRAM, [], {"file": command, "prog": "tolo", "beside": "found beside"}),
            ("native program", native_program, [],
             {"zero": command, "exe": executable, "execfn": "/dev/fd/N", "fds": "0 1 2"}),
            ("no #! line", PLAIN_PROGRAM, ["--help", "a b"], {"zero": command, "args": "--help a b"}),
        ]
        write_file(os.path.join(os.path.dirname(executable), "beside.txt"), "found beside")
        # The python3 that runs these tests is the one "env" finds.
        path = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        for name, program, args, expected in cases:
            with self.subTest(name):
                install_version(self.prefix, "1.2.0", program)
                expose(self.prefix, "1.2.0")
                r = self.launch(*args, env={"PATH": path})
                self.assertEqual((r.code, r.err), (0, ""))
                seen = dict(line.split("=", 1) for line in r.out.splitlines())
                if "fds" in seen:
                    seen["fds"] = " ".join(seen["fds"].split())
                if "execfn" in seen:
                    seen["execfn"] = re.sub(r"^/dev/fd/\d+$", "/dev/fd/N", seen["execfn"])
                self.assertEqual(seen, expected)

    def test_a_regular_copy_of_the_executable_is_accepted(self):
        os.unlink(self.command)
        shutil.copyfile(self.executable, self.command)
        os.chmod(self.command, 0o700)
        r = self.launch("copy")
        self.assertEqual((r.code, r.out, r.err), (0, "copy\0", ""))


class Refused(LaunchTest):
    def assert_refused(self, detail, *args):
        root = os.path.dirname(self.prefix)
        before = disk_state(root)
        r = self.launch(*args)
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(json.loads(r.out),
                         {"state": "refused", "rejected": True, "reason": "provider_unavailable", "detail": detail})
        self.assertEqual(r.out, json.dumps({"state": "refused", "rejected": True, "reason": "provider_unavailable",
                                            "detail": detail}, separators=(",", ":"), ensure_ascii=False) + "\n")
        self.assertFalse(os.path.exists(self.report), "the program was started")
        self.assertEqual(disk_state(root), before)

    def write_manifest(self, data):
        os.chmod(self.manifest, 0o600)
        write_file(self.manifest, data, 0o600)

    def cases(self):
        """(name, change, detail) for the prefix set up last."""
        p, command, manifest, executable = self.prefix, self.command, self.manifest, self.executable
        digest = sha256_text(SCRIPT)
        other = os.path.join(os.path.dirname(p), "elsewhere", "tolo")
        not_installed = f"tolo is not installed under {p}: No such file or directory; run software_install first"
        unresolved = "; the installed chain is unresolved. Nothing has been started."
        unusable = f"{manifest} is not a usable launch receipt" + unresolved
        unreadable = f"{manifest} exists and could not be read" + unresolved

        def remove(path):
            return lambda: os.unlink(path)

        def relink(target):
            def change():
                os.unlink(command)
                os.symlink(target, command)
            return change

        def manifest_of(version="1.2.0", exe="1.2.0/tolo/tolo", sha=digest, schema=1):
            return lambda: self.write_manifest(manifest_bytes(version, exe, sha, schema))

        def copy_elsewhere():
            write_file(other, SCRIPT, 0o755)

        cases = [
            ("command missing", remove(command), not_installed),
            ("command a dangling link", relink(os.path.join(p, "9.9.9", "tolo", "tolo")), not_installed),
            ("command a link to a directory", relink(os.path.join(p, "1.2.0")), f"{command} is not a regular file"),
            ("command not executable", lambda: os.chmod(executable, 0o644),
             f"{command} exists but this host cannot execute it"),
            ("manifest missing", remove(manifest), f"{manifest} is missing" + unresolved),
            ("bin holds only the command", lambda: (os.unlink(manifest), os.unlink(os.path.join(p, "bin", ".tolo.version"))),
             f"{manifest} is missing" + unresolved),
            ("manifest too long", lambda: self.write_manifest(b" " * 16385), unreadable),
            ("manifest a link", lambda: (os.rename(manifest, manifest + ".real"), os.symlink(manifest + ".real", manifest)),
             unreadable),
            ("manifest a FIFO", lambda: (os.unlink(manifest), os.mkfifo(manifest)), unreadable),
            ("manifest a second hard link", lambda: os.link(manifest, os.path.join(os.path.dirname(p), "hard")), unreadable),
            ("manifest not JSON", lambda: self.write_manifest(b"{not json"), unusable),
            ("manifest lacks a member", lambda: self.write_manifest(
                b'{"schema_version":1,"version":"1.2.0","executable":"1.2.0/tolo/tolo"}'), unusable),
            ("manifest repeats a member", lambda: self.write_manifest(
                b'{"schema_version":1,"version":"1.2.0","version":"1.2.0","executable":"1.2.0/tolo/tolo",'
                b'"executable_sha256":"' + digest.encode() + b'"}'), unusable),
            ("executable an absolute path", manifest_of(exe="/bin/sh", sha=file_digest("/bin/sh")),
             unusable),
            ("executable outside the prefix", manifest_of(exe="../elsewhere/tolo"), unusable),
            ("executable through a dot component", manifest_of(exe="./1.2.0/tolo/tolo"), unusable),
            ("schema 2", manifest_of(schema=2), f"{manifest} names schema 2, which this build does not verify" + unresolved),
            ("wrong digest", manifest_of(sha="sha256:" + "0" * 64),
             f"1.2.0/tolo/tolo is not the 1.2.0 this provider installed: recorded sha256:{'0' * 64}, found {digest}. "
             "Nothing has been started."),
            ("executable bytes changed", lambda: write_file(executable, SCRIPT + b"#\n", 0o755),
             f"1.2.0/tolo/tolo is not the 1.2.0 this provider installed: recorded {digest}, "
             f"found {sha256_text(SCRIPT + b'#' + bytes([10]))}. Nothing has been started."),
            ("executable deleted", lambda: (copy_elsewhere(), relink(other)(), os.unlink(executable)),
             f"{manifest} names 1.2.0/tolo/tolo and it could not be read: state_unavailable: cannot open {executable}"),
            ("version not installed", manifest_of(version="2.0.0", exe="2.0.0/tolo/tolo"),
             f"{manifest} names 2.0.0/tolo/tolo and it could not be read: "
             f"state_unavailable: cannot open {p}/2.0.0/tolo/tolo"),
            ("executable a link", lambda: (copy_elsewhere(), os.unlink(executable), os.symlink(other, executable)),
             f"{manifest} names 1.2.0/tolo/tolo and it could not be read: state_unavailable: cannot open {executable}"),
            ("executable a FIFO", lambda: (copy_elsewhere(), relink(other)(), os.unlink(executable), os.mkfifo(executable)),
             f"{manifest} names 1.2.0/tolo/tolo and it could not be read: "
             f"state_unavailable: {executable} is not a regular file and is not read"),
            ("command a link to the same bytes elsewhere", lambda: (copy_elsewhere(), relink(other)()),
             f"{command} no longer names {executable}; nothing has been started"),
            ("command a copy with other bytes", lambda: (os.unlink(command), write_file(command, SCRIPT + b"#\n", 0o755)),
             f"{command} is not the payload recorded at {executable}; nothing has been started"),
            ("interpreter missing", lambda: (write_file(executable, b"#!/nonexistent/sh\n", 0o755),
                                             manifest_of(sha=sha256_text(b"#!/nonexistent/sh\n"))()),
             f"{command} could not be started: No such file or directory"),
        ]
        return cases

    def test_a_switch_between_the_verification_and_the_start(self):
        other = install_version(self.prefix, "2.0.0", SCRIPT.replace(b"exit", b"echo 2.0.0\nexit"))
        options = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
        r = self.launch("--help", env={"LD_PRELOAD": SWITCH_LIBRARY, "ASAN_OPTIONS": options,
                                       "TOLO_SWITCH_LINK": self.command, "TOLO_SWITCH_TARGET": other})
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(json.loads(r.out), {
            "state": "refused", "rejected": True, "reason": "provider_unavailable",
            "detail": f"{self.command} no longer names {self.executable}; nothing has been started"})
        self.assertEqual(os.readlink(self.command), other)
        self.assertFalse(os.path.exists(self.report), "a program was started")

    def test_refusals(self):
        for k, (name, _, _) in enumerate(self.cases()):
            with self.subTest(name):
                self.fresh(f"case-{k}")
                _, change, detail = self.cases()[k]
                change()
                self.assert_refused(detail, "--help")


class SwappedBeforeTheStart(LaunchTest):
    def test_what_is_swapped_in_after_the_verification_is_never_started(self):
        """At the start, just before the kernel is asked, the version's
        directory, its executable or bin/tolo is made a link to an outside
        copy holding another program. A native program is started from the
        file that was hashed, seeing the command path as $0; a script, which
        its interpreter reads by that path, is refused by the last check
        (bin/tolo switched under a script:
        test_a_switch_between_the_verification_and_the_start)."""
        native = {which: self.native(WHICH_SOURCE, f'-DWHICH="{which}"') for which in ("verified", "outside")}
        script = {which: WHICH_SCRIPT.replace(b"WHICH", which.encode()) for which in ("verified", "outside")}
        # What is made a link, beneath the prefix, to what beneath the outside copy.
        exe = os.path.join("1.2.0", "tolo", "tolo")
        swaps = {"version directory": ("1.2.0", "1.2.0"), "executable": (exe, exe),
                 "command": (os.path.join("bin", "tolo"), exe)}
        cases = [("native", swap) for swap in swaps] + [("script", "version directory"), ("script", "executable")]
        options = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
        for k, (kind, swap) in enumerate(cases):
            with self.subTest(kind=kind, swapped=swap):
                self.fresh(f"swap-{k}")
                programs = native if kind == "native" else script
                install_version(self.prefix, "1.2.0", programs["verified"])
                expose(self.prefix, "1.2.0")
                outside = os.path.join(os.path.dirname(self.prefix), "outside")
                install_version(outside, "1.2.0", programs["outside"])
                link, target = os.path.join(self.prefix, swaps[swap][0]), os.path.join(outside, swaps[swap][1])
                r = self.launch(env={"LD_PRELOAD": SWITCH_LIBRARY, "ASAN_OPTIONS": options,
                                     "TOLO_SWITCH_LINK": link, "TOLO_SWITCH_TARGET": target,
                                     "TOLO_SWITCH_ASIDE": link + ".aside", "TOLO_SWITCH_AT": "start"})
                self.assertEqual((r.code, r.err), (0, ""))
                self.assertEqual(os.readlink(link), target, "nothing was swapped in")
                if kind == "native":
                    self.assertEqual(r.out, f"verified zero={self.command}\n")
                else:
                    self.assertEqual(json.loads(r.out), {
                        "state": "refused", "rejected": True, "reason": "provider_unavailable",
                        "detail": f"{self.command} no longer names {self.executable}; nothing has been started"})


if __name__ == "__main__":
    unittest.main()
