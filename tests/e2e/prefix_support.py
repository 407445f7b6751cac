"""Prefixes laid out by hand as an install leaves them: a version tree with
the program, and in bin the command (a link to the executable), the version
file and the exposure manifest. Digests are computed here with hashlib."""

import contextlib
import ctypes
import ctypes.util
import hashlib
import json
import os
import struct

from support import write_file

COMMAND = "tolo"
MEMBER = "tolo/tolo"


def sha256_text(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def manifest_bytes(version, executable, digest, schema=1):
    """The manifest as the installer writes it: compact, members in declared order."""
    value = {"schema_version": schema, "version": version, "executable": executable, "executable_sha256": digest}
    return json.dumps(value, separators=(",", ":")).encode()


def install_version(prefix, version, program, mode=0o755):
    """Puts `program` (bytes) at <prefix>/<version>/tolo/tolo; gives its path."""
    path = os.path.join(prefix, version, MEMBER)
    write_file(path, program, mode)
    return path


def expose(prefix, version, program=None, version_text=None):
    """Writes the three bin members for `version`, whose executable holds
    `program` (read from disk when not given)."""
    executable = os.path.join(prefix, version, MEMBER)
    if program is None:
        with open(executable, "rb") as f:
            program = f.read()
    bin_dir = os.path.join(prefix, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    command = os.path.join(bin_dir, COMMAND)
    if os.path.lexists(command):
        os.unlink(command)
    os.symlink(executable, command)
    write_file(os.path.join(bin_dir, ".tolo.version"), version if version_text is None else version_text, 0o600)
    write_file(os.path.join(bin_dir, ".tolo.manifest.json"),
               manifest_bytes(version, f"{version}/{MEMBER}", sha256_text(program)), 0o600)


_IN_ACCESS, _IN_OPEN, _IN_NONBLOCK = 0x1, 0x20, 0o4000


def point_command_at(prefix, version):
    """bin/tolo pointed by hand at `version`'s executable."""
    command = os.path.join(prefix, "bin", "tolo")
    os.unlink(command)
    os.symlink(os.path.join(prefix, version, "tolo", "tolo"), command)


@contextlib.contextmanager
def opens_watched(directory):
    """Watches `directory` with inotify while the block runs; the list it
    yields then holds the name of every entry opened or read in it ("" for
    the directory itself). The kernel queues each event as the open happens,
    so reading them after the block misses none."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    fd = libc.inotify_init1(_IN_NONBLOCK)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        if libc.inotify_add_watch(fd, os.fsencode(directory), _IN_OPEN | _IN_ACCESS) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        seen = []
        yield seen
        data = b""
        while True:
            try:
                data += os.read(fd, 65536)
            except BlockingIOError:
                break
        while data:
            _, _, _, length = struct.unpack_from("iIII", data)
            seen.append(data[16:16 + length].rstrip(b"\0").decode())
            data = data[16 + length:]
    finally:
        os.close(fd)
