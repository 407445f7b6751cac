"""The tree digests the program records (a target's identity, a setup
definition), computed here from what lies on disk, apart from the program."""

import hashlib
import os
import stat

CONTROL = ".tolo-setup-system"
# The names a target's identity leaves out at its top level.
IDENTITY_EXCLUDED = [CONTROL, "OLVENT-TOLO-PROVIDER.json", "auth.json", "mcp-auth.json", "trust.json", "sessions"]


def _entry(root, path):
    full = os.path.join(root, path)
    st = os.lstat(full)
    if stat.S_ISDIR(st.st_mode):
        return (path, "dir", "")
    if stat.S_ISLNK(st.st_mode):
        return (path, "link", os.readlink(full))
    with open(full, "rb") as f:
        content = "sha256:" + hashlib.sha256(f.read()).hexdigest()
    return (path, "file:x" if st.st_mode & 0o111 else "file:-", content)


def _walk(root, rel, root_names, entries):
    directory = os.path.join(root, rel) if rel else root
    for name in os.listdir(directory):
        if len(name) >= 10 and name.startswith(".") and name.endswith(".staging"):
            continue
        child = f"{rel}/{name}" if rel else name
        if not rel and child in root_names:
            continue
        entries.append(_entry(root, child))
        if entries[-1][1] == "dir":
            _walk(root, child, root_names, entries)


def _framed(entries):
    h = hashlib.sha256()
    for path, kind, value in sorted(entries, key=lambda e: e[0].encode()):
        for part in (path, kind, value):
            h.update(part.encode() + b"\0")
    return "sha256:" + h.hexdigest()


def tree_digest(root, selected, root_names):
    """The digest of the selected paths beneath root, each with everything
    below it, top-level root names left out."""
    chosen = sorted({p for p in selected if p not in root_names}, key=str.encode)
    chosen = [p for p in chosen if not any(p.startswith(q + "/") for q in chosen if q != p)]
    entries = []
    for path in chosen:
        if not os.path.lexists(os.path.join(root, path)):
            continue
        entries.append(_entry(root, path))
        if entries[-1][1] == "dir":
            _walk(root, path, root_names, entries)
    return _framed(entries)


def plain_tree_digest(directory):
    """The digest of everything beneath a directory, as a setup definition is digested."""
    entries = []
    _walk(directory, "", [], entries)
    return _framed(entries)


def target_identity(target, written):
    """The identity of a target over the paths written into it."""
    return tree_digest(target, written, IDENTITY_EXCLUDED)
