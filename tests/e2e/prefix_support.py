"""Prefixes laid out by hand as an install leaves them: a version tree with
the program, and in bin the command (a link to the executable), the version
file and the exposure manifest. Digests are computed here with hashlib."""

import hashlib
import json
import os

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
