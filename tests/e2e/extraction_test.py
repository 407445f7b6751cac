"""Artifact verification and extraction, through the test-only front end
that verifies a file against a size and digest and extracts it into an empty
directory. Each archive is written field by field (archivegen) and breaks one
rule; the exact refusal, exit code and what was left on disk are checked."""

import os
import shutil
import stat
import subprocess
import sys
import unittest
import zlib

import support
from archivegen import (BLOCK, GNU_MAGIC, ZipMember, digest, gzip, long_name, padded, pax, raw_deflate, tar,
                        tar_dir, tar_file, tar_header, zip_archive)

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("TOLO_EXTRACT_ARTIFACT", os.path.join(HERE, "../../build/tests/extract-artifact"))
RELEASE_ARCHIVES = os.path.join(HERE, "../../scripts/make-release-archives")
RELEASES = os.path.join(HERE, "../../tolo-setup-system/embedded/releases.txt")
STRACE = shutil.which("strace")

DESTINATION = "archive destination is not a plain directory or new regular file"
TYPE_REFUSAL = ("refusing {} (type flag '{}'): extraction here writes regular files and directories and nothing "
                "else, so that no entry can redirect a later write outside the destination")
PAX_REFUSAL = ('refusing a pax extended header carrying "{}": it would change what this reader writes or where, '
               "and extraction here acts only on the header fields it can see")


class Extracted:
    def __init__(self, proc, destination):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "surrogateescape")
        self.err = proc.stderr.decode("utf-8", "surrogateescape")
        self.destination = destination

    def files(self):
        """Every path under the destination with its kind, mode and content."""
        found = {}
        for root, dirs, files in os.walk(self.destination):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                rel = os.path.relpath(path, self.destination)
                if stat.S_ISDIR(st.st_mode):
                    found[rel] = ("dir", stat.S_IMODE(st.st_mode))
                else:
                    with open(path, "rb") as f:
                        found[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
        return found


def checksum_of(header):
    """The unsigned sum of a tar header with its checksum field as blanks."""
    return sum(header[:148]) + 8 * 0x20 + sum(header[156:])


class ExtractionTest(support.TempDirTest):
    def setUp(self):
        super().setUp()
        self.count = 0
        self.old_umask = os.umask(0o022)

    def tearDown(self):
        os.umask(self.old_umask)
        super().tearDown()

    def extract(self, data, kind="--tar-gz", size=None, sha256=None, budget=None, artifact=None, wrap=None,
                cwd=None, env=None, slack_seconds=None):
        """Writes `data` as an artifact (unless `artifact` names one) and runs
        the front end on it into a fresh empty directory."""
        self.count += 1
        if artifact is None:
            artifact = os.path.join(self.tmp, f"artifact-{self.count}")
            support.write_file(artifact, data)
        destination = os.path.join(self.tmp, f"out-{self.count}")
        os.mkdir(destination)
        args = [TOOL, "--size", str(len(data) if size is None else size),
                "--sha256", digest(data) if sha256 is None else sha256, *kind.split()]
        if budget is not None:
            args += ["--budget", str(budget)]
        if slack_seconds is not None:
            args += ["--slack-seconds", str(slack_seconds)]
        args += [artifact, destination]
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent", "LC_ALL": "C"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                full_env[key] = os.environ[key]
        full_env.update(env or {})
        proc = subprocess.run((wrap or []) + args, capture_output=True, env=full_env, cwd=cwd, timeout=300)
        return Extracted(proc, destination)

    def assertRefused(self, result, message, label=""):
        # "{out}" stands for the run's own destination, which a refusal names.
        message = message.replace("{out}", result.destination)
        self.assertEqual((result.code, result.out, result.err), (1, "", message + "\n"), label)

    def assertRefusals(self, rows, kind="--tar-gz"):
        for row in rows:
            label, data, message = row[:3]
            budget = row[3] if len(row) > 3 else None
            with self.subTest(label):
                self.assertRefused(self.extract(data, kind, budget=budget), message, label)


def simple_tar(*members):
    return tar(*(members or (tar_file("a.txt", b"hello\n"),)))


class ReleaseArchivesTest(ExtractionTest):
    """The project's own release archives, as scripts/make-release-archives
    writes them for the compiled-in catalog: every build of every release
    extracts, and holds the executable its build line names."""

    def test_every_catalog_archive_extracts(self):
        out = subprocess.run([sys.executable, RELEASE_ARCHIVES, os.path.join(self.tmp, "releases")],
                             capture_output=True, check=True).stdout.decode().split()
        builds = {}
        version = None
        with open(RELEASES, encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if words[:1] == ["release"]:
                    version = words[1]
                elif words[:1] == ["build"]:
                    _, platform, name, kind, entry, size, sha256 = words
                    builds[f"v{version}/{name}"] = (int(kind), entry, int(size), sha256)
        self.assertEqual(len(out), len(builds))
        kinds = set()
        for path in out:
            kind, entry, size, sha256 = builds[os.path.relpath(path, os.path.join(self.tmp, "releases"))]
            kinds.add(kind)
            with self.subTest(path):
                r = self.extract(b"", "--zip" if kind == 2 else "--tar-gz", size=size, sha256=sha256, artifact=path)
                self.assertEqual((r.code, r.err), (0, ""))
                files = r.files()
                executable = files[entry]
                self.assertEqual(executable[0], "file")
                self.assertTrue(executable[2].startswith(b"#!/bin/sh\n"))
                if kind == 1:
                    self.assertEqual(r.out, f"directory 0755 0 tolo\nfile 0755 {len(executable[2])} {entry}\n")
                    self.assertEqual(executable[1], 0o755)
                else:
                    self.assertEqual(r.out, f"file 0644 {len(executable[2])} {entry}\n")
                    self.assertEqual(executable[1], 0o644)
        self.assertEqual(kinds, {1, 2})


class TarGzTest(ExtractionTest):
    def test_entries_files_and_modes(self):
        long = "deep/" + "n" * 120 + "/tool"
        archive = gzip(tar(
            tar_dir("deep/"),
            tar_file("deep/run", b"#!/bin/sh\n", mode=0o100),       # any execute bit gives 0755
            tar_file("deep/data", b"x" * 1000, mode=0o666),          # no execute bit gives 0644
            pax([("mtime", "1736935200.5"), ("SCHILY.xattr.user.note", "kept aside")]),
            long_name(long),
            pax([("atime", "1")]),                                   # the pending long name survives it
            tar_file("ignored-short-name", b"long\n", magic=GNU_MAGIC, mode=0o755),
            tar_file("name", b"joined\n", prefix="pre/fix"),         # POSIX ustar: prefix/name
            tar_file("kept", b"gnu\n", prefix="unused", magic=GNU_MAGIC),
            tar_file("a//b", b"1"),
            tar_file("./c", b"2"),
            tar_header("plain-dir/", typeflag=b"0"),                 # '0' with a trailing slash is a directory
            tar_dir("deep/"),                                        # a repeated directory is accepted
            tar_file("com0", b""),
            tar_file("auxiliary", b""),
            tar_file("all-mode-bits", b"", mode_field=b"77777777"),  # eight digits, no terminator
            tar_file("caf\u00e9", b"signed", signed=True),           # checksum summed over signed bytes
            tar_file("blank-size", b"", size_field=b" " * 12),       # a field starting with a blank is 0
            pax([("comment", "global")], typeflag=b"g"),
        ), name=b"archive.tar", comment=b"made by hand", extra=b"\x01\x02", header_crc=True)
        r = self.extract(archive)
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(r.out.splitlines(), [
            "directory 0755 0 deep",
            "file 0100 10 deep/run",
            "file 0666 1000 deep/data",
            f"file 0755 5 {long}",
            "file 0644 7 pre/fix/name",
            "file 0644 4 kept",
            "file 0644 1 a//b",
            "file 0644 1 ./c",
            "directory 0644 0 plain-dir",
            "directory 0755 0 deep",
            "file 0644 0 com0",
            "file 0644 0 auxiliary",
            "file 77777777 0 all-mode-bits",
            "file 0644 6 caf\u00e9",
            "file 0644 0 blank-size",
        ])
        files = r.files()
        self.assertEqual(files["deep/run"], ("file", 0o755, b"#!/bin/sh\n"))
        self.assertEqual(files["deep/data"], ("file", 0o644, b"x" * 1000))
        self.assertEqual(files[long], ("file", 0o755, b"long\n"))
        self.assertEqual(files["pre/fix/name"], ("file", 0o644, b"joined\n"))
        self.assertEqual(files["a/b"], ("file", 0o644, b"1"))
        self.assertEqual(files["c"], ("file", 0o644, b"2"))
        self.assertEqual(files["plain-dir"], ("dir", 0o755))
        self.assertEqual(files["all-mode-bits"][1], 0o755)
        self.assertNotIn("ignored-short-name", files)

    def test_the_stream_ends_where_the_archive_says(self):
        first = tar_file("a.txt", b"hello\n")
        rows = [
            ("no end blocks", gzip(first)),
            ("entries after a zero block are not extracted", gzip(first + b"\0" * BLOCK + tar_file("b.txt", b"b"))),
            ("a second gzip member is not read", gzip(tar(first)) + gzip(tar(tar_file("b.txt", b"b")))),
            ("bytes after the member are not read", gzip(tar(first)) + b"\0" * 100),
        ]
        for label, data in rows:
            with self.subTest(label):
                r = self.extract(data)
                self.assertEqual((r.code, r.err, r.out), (0, "", "file 0644 6 a.txt\n"))
                self.assertEqual(r.files(), {"a.txt": ("file", 0o644, b"hello\n")})

    def test_gzip_refusals(self):
        t = simple_tar()
        fixed = b"\x1f\x8b\x08"
        rows = [
            ("a ZIP is no gzip member", zip_archive([ZipMember("a.txt", b"x")]),
             "integrity_mismatch: not a gzip member: magic 0x504b"),
            ("an empty artifact", b"", "integrity_mismatch: gzip header could not be read: failed to fill whole buffer"),
            ("header cut short", gzip(t)[:5],
             "integrity_mismatch: gzip header could not be read: failed to fill whole buffer"),
            ("method", gzip(t, method=7), "integrity_mismatch: gzip compression method 7 is not DEFLATE"),
            ("reserved flag", gzip(t, flags=0x20), "integrity_mismatch: gzip reserved flag bits set: 0b00100000"),
            ("every reserved flag", gzip(t, flags=0xE1), "integrity_mismatch: gzip reserved flag bits set: 0b11100001"),
            ("extra length cut", fixed + b"\x04" + b"\0" * 6 + b"\x01",
             "integrity_mismatch: gzip extra field length could not be read: failed to fill whole buffer"),
            ("extra field cut", fixed + b"\x04" + b"\0" * 6 + b"\x64\x00" + b"abc",
             "integrity_mismatch: gzip extra field could not be read: failed to fill whole buffer"),
            ("name never ends", fixed + b"\x08" + b"\0" * 6 + b"name",
             "integrity_mismatch: gzip name field could not be read: failed to fill whole buffer"),
            ("comment never ends", fixed + b"\x10" + b"\0" * 6 + b"comment",
             "integrity_mismatch: gzip comment field could not be read: failed to fill whole buffer"),
            ("header checksum cut", fixed + b"\x02" + b"\0" * 6 + b"\x01",
             "integrity_mismatch: gzip header checksum could not be read: failed to fill whole buffer"),
            ("truncated inside the DEFLATE data", gzip(t)[:16],
             "integrity_mismatch: archive header could not be read: gzip stream ended before the DEFLATE data did"),
            ("DEFLATE data that is not DEFLATE", gzip(t, body=b"\x07\x00\x00"),
             "integrity_mismatch: archive header could not be read: DEFLATE stream is malformed: Data"),
            ("trailer cut short", gzip(t)[:-3],
             "integrity_mismatch: archive did not end cleanly: gzip trailer is truncated"),
            ("wrong CRC", gzip(t, crc=0),
             "integrity_mismatch: archive did not end cleanly: gzip CRC-32 mismatch: stated 0x00000000, "
             f"inflated 0x{zlib.crc32(t):08x}"),
            ("wrong length", gzip(t, isize=5),
             f"integrity_mismatch: archive did not end cleanly: gzip length mismatch: stated 5, inflated {len(t)}"),
        ]
        self.assertRefusals(rows)

    def test_header_refusals(self):
        good = tar_header("a.txt", size=1)
        base256 = b"\x80" + b"\0" * 7 + (1).to_bytes(4, "big")
        rows = [
            ("checksum", tar_header("a.txt", size=1, checksum=123) + padded(b"x"),
             f"integrity_mismatch: tar header checksum mismatch: stated 123, computed {checksum_of(good)}"),
            ("magic", tar_header("a.txt", magic=b"xxxxx\0\0\0"),
             'integrity_mismatch: tar magic "xxxxx\\0" is neither POSIX ustar nor GNU tar'),
            ("old tar without magic", tar_header("a.txt", magic=b"\0" * 8),
             'integrity_mismatch: tar magic "\\0\\0\\0\\0\\0\\0" is neither POSIX ustar nor GNU tar'),
            ("base-256 size", tar_header("a.txt", size_field=base256) + padded(b"x"),
             "integrity_mismatch: tar size field is not ASCII octal"),
            ("size not octal", tar_header("a.txt", size_field=b"00000000009\0"),
             'integrity_mismatch: tar size field "00000000009" is not octal'),
            ("mode not octal", tar_header("a.txt", mode_field=b"0000x44\0"),
             'integrity_mismatch: tar mode field "0000x44" is not octal'),
            ("header cut short", tar_file("a.txt", b"x") + b"\x01" * 100,
             "integrity_mismatch: archive ended in the middle of a header"),
            ("content cut short", tar_header("a.txt", size=1000) + b"x" * 10,
             "integrity_mismatch: archive ended in the middle of an entry"),
            ("padding cut short", tar_header("a.txt", size=10) + b"x" * 10 + b"\0" * 5,
             "integrity_mismatch: archive padding could not be read: failed to fill whole buffer"),
            ("name not UTF-8", tar_header(b"\xff.txt"), "integrity_mismatch: tar name field is not valid UTF-8"),
            ("prefix not UTF-8", tar_header("a.txt", prefix=b"\xfe"),
             "integrity_mismatch: tar prefix field is not valid UTF-8"),
        ]
        self.assertRefusals([(label, gzip(data), message) for label, data, message in rows])

    def test_entry_type_refusals(self):
        rows = [(b"1", "a hard link"), (b"2", "a symbolic link"), (b"3", "a character device"),
                (b"4", "a block device"), (b"6", "a FIFO"), (b"7", "a contiguous file"),
                (b"K", "a GNU long link name"), (b"S", "an entry type outside the format this reader accepts"),
                (b"V", "an entry type outside the format this reader accepts")]
        self.assertRefusals([(description, gzip(tar(tar_header("link", typeflag=flag, linkname="/etc/passwd"))),
                              "integrity_mismatch: " + TYPE_REFUSAL.format(description, flag.decode()))
                             for flag, description in rows])
        r = self.extract(gzip(tar(tar_header("odd", typeflag=b"\x80"))))
        self.assertRefused(r, "integrity_mismatch: " + TYPE_REFUSAL.format(
            "an entry type outside the format this reader accepts", "\\u{80}"))

    def test_long_name_and_pax_refusals(self):
        huge = b"100000000000"  # 8 GiB in twelve octal digits
        rows = [
            ("long name in a POSIX archive", long_name("x", magic=b"ustar\x0000"),
             "integrity_mismatch: a GNU long-name header appeared in a POSIX ustar archive"),
            ("long name not UTF-8", long_name(b"\xff\xfe"), "integrity_mismatch: a GNU long name is not valid UTF-8"),
            ("a long name claiming 8 GiB", tar_header("././@LongLink", typeflag=b"L", magic=GNU_MAGIC, size_field=huge),
             "integrity_mismatch: a GNU long-name or pax header claims 8589934592 bytes, more than the 1048576 this "
             "extraction holds in memory"),
            ("a pax header claiming 2 MiB", tar_header("p", typeflag=b"x", size=2 * 1024 * 1024),
             "integrity_mismatch: a GNU long-name or pax header claims 2097152 bytes, more than the 1048576 this "
             "extraction holds in memory"),
            ("pax record without a length", pax([], raw=b"abc"), "integrity_mismatch: a pax record has no length field"),
            ("pax length not text", pax([], raw=b"\xff1 a=b\n"), "integrity_mismatch: a pax record length is not text"),
            ("pax length not a number", pax([], raw=b"x1 a=b\n"),
             'integrity_mismatch: a pax record length "x1" is not a number'),
            ("pax length past the end", pax([], raw=b"99 a=b\n"),
             "integrity_mismatch: a pax record claims 99 bytes, which does not fit what remains"),
            ("pax length inside its own field", pax([], raw=b"2 a=b\n"),
             "integrity_mismatch: a pax record claims 2 bytes, which does not fit what remains"),
            ("pax record without a key", pax([], raw=b"6 abc\n"), "integrity_mismatch: a pax record has no key"),
        ]
        for key in ("path", "size", "linkpath", "SCHILY.filetype", "GNU.sparse.major", "GNU.sparse.name"):
            rows.append((f"pax {key}", pax([("mtime", "1"), (key, "x")]),
                         "integrity_mismatch: " + PAX_REFUSAL.format(key)))
        rows.append(("global pax path", pax([("path", "x")], typeflag=b"g"),
                     "integrity_mismatch: " + PAX_REFUSAL.format("path")))
        self.assertRefusals([(label, gzip(tar(data, tar_file("a.txt", b"x"))), message)
                             for label, data, message in rows])

    def test_path_refusals(self):
        rows = [
            ("empty name", tar_file("", b"x"), "integrity_mismatch: archive entry has an empty path"),
            ("root directory", tar_dir("/"), "integrity_mismatch: archive entry has an empty path"),
            ("climbing", tar_file("a/../b", b"x"),
             'integrity_mismatch: archive entry a/../b climbs out of the destination'),
            ("climbing first", tar_file("../b", b"x"),
             'integrity_mismatch: archive entry ../b climbs out of the destination'),
            ("long name climbing", long_name("x/../../y") + tar_file("ok", b"x", magic=GNU_MAGIC),
             'integrity_mismatch: archive entry x/../../y climbs out of the destination'),
            ("absolute", tar_file("/etc/x", b"x"), 'integrity_mismatch: archive entry /etc/x is an absolute path'),
            ("backslash first", tar_file("\\x", b"x"), 'integrity_mismatch: archive entry \\x is an absolute path'),
            ("backslash", tar_file("a\\b", b"x"),
             'integrity_mismatch: archive entry a\\b contains a backslash, which names a different file on each '
             "system"),
            ("drive letter", tar_file("C:x", b"x"), 'integrity_mismatch: archive entry C:x carries a drive letter'),
            ("a directory with content", tar_header("d/", size=1) + padded(b"x"),
             'integrity_mismatch: directory d carries 1 bytes'),
        ]
        for name in ("aux.txt", "Com1", "lpt\u00b3.log", "x.", "x ", "ab:c", "a\x01b", "q?", "d/NUL/f", "p|q"):
            rows.append((f"not portable: {name!r}", tar_file(name, b"x"),
                         "state_unavailable: archive file could not be created: " + DESTINATION))
        rows.append(("a directory not portable", tar_dir("con/"),
                     "state_unavailable: archive directory could not be created: " + DESTINATION))
        rows.append(("the same file twice", tar_file("a.txt", b"x") + tar_file("a.txt", b"y"),
                     "state_unavailable: archive file could not be created; {out}/a.txt: File exists"))
        rows.append(("a file below a file", tar_file("a", b"x") + tar_file("a/b", b"y"),
                     "state_unavailable: archive file could not be created; {out}/a: Not a directory"))
        rows.append(("a directory over a file", tar_file("a", b"x") + tar_dir("a/"),
                     "state_unavailable: archive directory could not be created; {out}/a: Not a directory"))
        self.assertRefusals([(label, gzip(tar(data)), message) for label, data, message in rows])

    def test_nothing_is_written_outside_the_destination(self):
        r = self.extract(gzip(tar(tar_file("a/../../escaped", b"x"))))
        self.assertEqual(r.code, 1)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "escaped")))
        self.assertEqual(r.files(), {})

    def test_budget(self):
        data = gzip(tar(tar_file("a", b"123456"), tar_file("b", b"7890")))
        self.assertEqual(self.extract(data, budget=10).code, 0)
        r = self.extract(data, budget=9)
        self.assertRefused(r, "integrity_mismatch: archive inflates past the 9 bytes this extraction allows")
        self.assertEqual(r.files(), {"a": ("file", 0o644, b"123456")})
        # Long names and pax headers count against it like content.
        named = gzip(tar(long_name("n" * 200), tar_file("x", b"", magic=GNU_MAGIC)))
        self.assertRefused(self.extract(named, budget=200),
                           "integrity_mismatch: archive inflates past the 200 bytes this extraction allows")
        self.assertEqual(self.extract(named, budget=201).code, 0)

    def test_entry_limit(self):
        limit = 65536
        directory = tar_dir("d/")
        # The count is under test, not the clock: a sanitized build on a busy
        # machine can take longer than the read budget over 65,536 entries.
        r = self.extract(gzip(tar(pax([("mtime", "1")]), directory * limit)), slack_seconds=600)
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(len(r.out.splitlines()), limit)
        r = self.extract(gzip(tar(directory * (limit + 1))), slack_seconds=600)
        self.assertRefused(r, "integrity_mismatch: archive holds more than the 65536 entries this extraction allows")


class ZipTest(ExtractionTest):
    def test_entries_files_and_modes(self):
        text = b"deflated " * 1000
        archive = zip_archive([
            ZipMember("dir/"),
            ZipMember("dir/deflated.txt", text, method=8),
            ZipMember("dir/stored.txt", b"stored\n"),
            ZipMember("a/./b", b"dots"),
            ZipMember("empty", b""),
            ZipMember("empty-deflated", b"", method=8),
            ZipMember("dir/", comment=b"a repeated directory is accepted"),
        ], comment=b"c" * 65535)
        r = self.extract(archive, "--zip")
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertEqual(r.out.splitlines(), [
            "directory 0755 0 dir",
            f"file 0644 {len(text)} dir/deflated.txt",
            "file 0644 7 dir/stored.txt",
            "file 0644 4 a/./b",
            "file 0644 0 empty",
            "file 0644 0 empty-deflated",
            "directory 0755 0 dir",
        ])
        self.assertEqual(r.files(), {
            "dir": ("dir", 0o755),
            "dir/deflated.txt": ("file", 0o644, text),
            "dir/stored.txt": ("file", 0o644, b"stored\n"),
            "a": ("dir", 0o755),
            "a/b": ("file", 0o644, b"dots"),
            "empty": ("file", 0o644, b""),
            "empty-deflated": ("file", 0o644, b""),
        })

    def test_where_the_end_record_is_found(self):
        member = [ZipMember("a.txt", b"x")]
        r = self.extract(zip_archive(member) + b"\0" * 65535, "--zip")
        self.assertEqual((r.code, r.out), (0, "file 0644 1 a.txt\n"))
        self.assertRefused(self.extract(zip_archive(member) + b"\0" * 65536, "--zip"),
                           "integrity_mismatch: not a zip archive: no end-of-central-directory record")
        r = self.extract(zip_archive([]), "--zip")
        self.assertEqual((r.code, r.out, r.err), (0, "", ""))

    def test_archive_refusals(self):
        one = [ZipMember("a.txt", b"hello")]
        rows = [
            ("empty artifact", b"", "integrity_mismatch: not a zip archive: no end-of-central-directory record"),
            ("a gzip member", gzip(simple_tar()),
             "integrity_mismatch: not a zip archive: no end-of-central-directory record"),
            ("end record cut short", b"PK\x05\x06" + b"\0" * 10, "integrity_mismatch: zip record ends inside a field"),
            ("Zip64 directory offset", zip_archive(one, directory_offset=0xFFFFFFFF),
             "integrity_mismatch: zip uses the Zip64 format, which this reader does not accept"),
            ("Zip64 record count", zip_archive(one, total=0xFFFF),
             "integrity_mismatch: zip uses the Zip64 format, which this reader does not accept"),
            ("second disk", zip_archive(one, disk=1), "integrity_mismatch: zip spans multiple disks"),
            ("directory on a second disk", zip_archive(one, directory_disk=2),
             "integrity_mismatch: zip spans multiple disks"),
            ("central directory too large", zip_archive(one, directory_size=16 * 1024 * 1024 + 1),
             "integrity_mismatch: zip central directory is implausibly large"),
            ("central directory past the end", zip_archive(one, directory_offset=5000),
             "integrity_mismatch: zip central directory could not be read: failed to fill whole buffer"),
            ("more records than written", zip_archive(one, total=2),
             "integrity_mismatch: zip central directory header is malformed"),
            ("encrypted", zip_archive([ZipMember("a.txt", b"x", flags=1)]), "integrity_mismatch: zip entry is encrypted"),
            ("data descriptor", zip_archive([ZipMember("a.txt", b"x", flags=8)]),
             "integrity_mismatch: zip entry carries a data descriptor, whose sizes this reader will not trust"),
            ("name past the directory", zip_archive([ZipMember("a.txt", b"x", name_length=200)]),
             "integrity_mismatch: zip entry name is truncated"),
            ("name not UTF-8", zip_archive([ZipMember(b"\xff.txt", b"x")]),
             "integrity_mismatch: zip entry name is not valid UTF-8"),
            ("Zip64 size", zip_archive([ZipMember("a.txt", b"x", size=0xFFFFFFFF)]),
             "integrity_mismatch: zip entry uses a Zip64 extended field, which this reader does not accept"),
            ("Zip64 offset", zip_archive([ZipMember("a.txt", b"x", offset=0xFFFFFFFF)]),
             "integrity_mismatch: zip entry uses a Zip64 extended field, which this reader does not accept"),
            ("climbing", zip_archive([ZipMember("x/../../y", b"x")]),
             'integrity_mismatch: archive entry x/../../y climbs out of the destination'),
            ("absolute", zip_archive([ZipMember("/y", b"x")]), 'integrity_mismatch: archive entry /y is an absolute path'),
            ("only a slash", zip_archive([ZipMember("//", b"")]), "integrity_mismatch: archive entry has an empty path"),
            ("NUL in a name", zip_archive([ZipMember("a\0b", b"x")]),
             "integrity_mismatch: archive entry path contains a NUL byte"),
            ("method", zip_archive([ZipMember("a.txt", b"x", method=12)]),
             'integrity_mismatch: a.txt uses zip compression method 12, and this reader accepts only stored and '
             "deflate"),
            ("local header missing", zip_archive([ZipMember("a.txt", b"x", local_signature=0)]),
             'integrity_mismatch: a.txt does not start with a local file header'),
            ("local header past the end", zip_archive([ZipMember("a.txt", b"x", offset=100000)]),
             "integrity_mismatch: zip local header could not be read: failed to fill whole buffer"),
            ("CRC", zip_archive([ZipMember("a.txt", b"hello", crc=0)]),
             'integrity_mismatch: a.txt fails its CRC-32: the archive states 0x00000000 and the bytes give '
             f"0x{zlib.crc32(b'hello'):08x}"),
            ("stored entry shorter than stated", zip_archive([ZipMember("a.txt", b"abc", size=5)]),
             'integrity_mismatch: a.txt is 3 bytes and the archive states 5'),
            ("stored entry longer than stated", zip_archive([ZipMember("a.txt", b"abcdef", size=3)]),
             'integrity_mismatch: a.txt is longer than the 3 bytes the archive states'),
            ("DEFLATE ends early", zip_archive([ZipMember("a.txt", b"hello " * 100, method=8,
                                                          body=raw_deflate(b"hello " * 100)[:6])]),
             "integrity_mismatch: zip entry ended before its DEFLATE stream did"),
            ("DEFLATE malformed", zip_archive([ZipMember("a.txt", b"hello", method=8, body=b"\x07\x00")]),
             "integrity_mismatch: zip entry's DEFLATE stream is malformed: Data"),
            ("same file twice", zip_archive([ZipMember("a.txt", b"x"), ZipMember("a.txt", b"x")]),
             "state_unavailable: archive file could not be created; {out}/a.txt: File exists"),
            ("not portable", zip_archive([ZipMember("dir/AUX", b"x")]),
             "state_unavailable: archive file could not be created: " + DESTINATION),
        ]
        self.assertRefusals(rows, "--zip")

    def test_a_local_header_that_disagrees(self):
        # The central directory decides; a local name of another length moves
        # where the data is read from, and the CRC tells.
        archive = zip_archive([ZipMember("a.txt", b"hello", local_name_length=7)])
        moved = archive[30 + 7:30 + 7 + 5]
        self.assertRefused(self.extract(archive, "--zip"),
                           'integrity_mismatch: a.txt fails its CRC-32: the archive states '
                           f"0x{zlib.crc32(b'hello'):08x} and the bytes give 0x{zlib.crc32(moved):08x}")

    def test_a_deflate_stream_that_overruns_stops_at_the_stated_size(self):
        data = b"0123456789" * 100_000
        r = self.extract(zip_archive([ZipMember("a.txt", data, method=8, size=50)]), "--zip")
        self.assertRefused(r, 'integrity_mismatch: a.txt is longer than the 50 bytes the archive states')
        self.assertLessEqual(len(r.files()["a.txt"][2]), 50)

    def test_budget(self):
        archive = zip_archive([ZipMember("a", b"123456"), ZipMember("d/", b""), ZipMember("b", b"7890")])
        self.assertEqual(self.extract(archive, "--zip", budget=10).code, 0)
        r = self.extract(archive, "--zip", budget=9)
        self.assertRefused(r, "integrity_mismatch: archive inflates past the 9 bytes this extraction allows")
        self.assertEqual(r.files(), {})


class ArtifactTest(ExtractionTest):
    def test_refusals(self):
        data = gzip(simple_tar())
        other = "sha256:" + "0" * 64
        r = self.extract(data, size=len(data) + 1)
        self.assertRefused(r, f"integrity_mismatch: software artifact is {len(data)} bytes; the plan named "
                              f"{len(data) + 1}")
        self.assertRefused(self.extract(data, sha256=other),
                           f"integrity_mismatch: software artifact hashes to {digest(data)}; the plan named {other}")
        upper = "sha256:" + digest(data)[7:].upper()
        self.assertRefused(self.extract(data, sha256=upper),
                           f"integrity_mismatch: software artifact hashes to {digest(data)}; the plan named {upper}")
        self.assertRefused(self.extract(data, size=8 * 1024 ** 3 + 1),
                           "state_unavailable: software artifact is not a bounded regular file")
        real = os.path.join(self.tmp, "real")
        support.write_file(real, data)
        os.symlink(real, os.path.join(self.tmp, "link"))
        self.assertRefused(self.extract(data, artifact=os.path.join(self.tmp, "link")),
                           "state_unavailable: software artifact is not a stable, bounded regular file")
        os.mkfifo(os.path.join(self.tmp, "fifo"))
        self.assertRefused(self.extract(data, artifact=os.path.join(self.tmp, "fifo")),
                           "state_unavailable: software artifact is not a bounded regular file")
        self.assertRefused(self.extract(data, artifact=self.tmp),
                           "state_unavailable: software artifact is not a bounded regular file")
        for path in ("/", os.path.join(self.tmp, "..")):
            self.assertRefused(self.extract(data, artifact=path),
                               "integrity_mismatch: software artifact differs from the compiled length or SHA-256")
        self.assertRefused(self.extract(data, artifact=os.path.join(self.tmp, "missing")),
                           "state_unavailable: software artifact is not a stable, bounded regular file")

    def test_links_above_the_artifact_are_followed_and_relative_paths_read_from_the_working_directory(self):
        data = gzip(simple_tar())
        support.write_file(os.path.join(self.tmp, "real/artifact"), data)
        os.symlink(os.path.join(self.tmp, "real"), os.path.join(self.tmp, "via"))
        self.assertEqual(self.extract(data, artifact=os.path.join(self.tmp, "via/artifact")).code, 0)
        self.assertEqual(self.extract(data, artifact="artifact", cwd=os.path.join(self.tmp, "real")).code, 0)

    def test_bare_executable(self):
        r = self.extract(b"", "--executable tolo")
        self.assertEqual((r.code, r.out, r.err), (0, "file 0755 0 tolo\n", ""))
        self.assertEqual(r.files(), {"tolo": ("file", 0o755, b"")})
        program = b"#!/bin/sh\necho hi\n" * 5000
        r = self.extract(program, "--executable tolo")
        self.assertEqual(r.out, f"file 0755 {len(program)} tolo\n")
        self.assertEqual(r.files(), {"tolo": ("file", 0o755, program)})


@unittest.skipIf(STRACE is None, "strace is not installed")
class DurabilityTest(ExtractionTest):
    """Every file's writeback starts as it is written and is waited for in a
    second pass; then one sync of the filesystem makes every file and
    directory durable, all before the extraction answers."""

    def flushes(self, data, kind):
        log = os.path.join(self.tmp, f"strace-{self.count}")
        # LeakSanitizer cannot run under ptrace.
        r = self.extract(data, kind, env={"ASAN_OPTIONS": "detect_leaks=0"},
                         wrap=[STRACE, "-f", "-qq", "-o", log, "-e",
                               "trace=fsync,fdatasync,sync_file_range,syncfs,sync"])
        self.assertEqual((r.code, r.err), (0, ""))
        with open(log, encoding="utf-8") as f:
            return [(line.split("(")[0].split()[-1], line) for line in f if "(" in line]

    def check(self, calls, files):
        names = [name for name, _ in calls]
        starts = [i for i, (name, line) in enumerate(calls)
                  if name == "sync_file_range" and "SYNC_FILE_RANGE_WAIT" not in line]
        waits = [i for i, (name, line) in enumerate(calls) if name == "sync_file_range" and "WAIT_AFTER" in line]
        self.assertEqual((len(starts), len(waits)), (files, files))
        self.assertLess(max(starts), min(waits))  # writeback of all started before the first wait
        self.assertEqual(names.count("syncfs"), 1)
        self.assertEqual(names[-1], "syncfs")
        self.assertNotIn("fsync", names)

    def test_each_file_is_flushed_and_the_filesystem_synced_once(self):
        tree = tar(tar_dir("top/"), tar_file("top/a", b"a" * 70000), tar_file("top/sub/b", b"b"),
                   tar_file("c", b"c"), tar_dir("empty/"))
        self.check(self.flushes(gzip(tree), "--tar-gz"), 3)
        self.check(self.flushes(zip_archive([ZipMember("d/x", b"x"), ZipMember("y", b"y", method=8)]), "--zip"), 2)
        self.check(self.flushes(b"#!/bin/sh\n", "--executable tolo"), 1)


if __name__ == "__main__":
    unittest.main()
