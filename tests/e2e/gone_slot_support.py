"""What recover-operation says stands at each path of a prepared journal
whose backup slot is gone, worked out from the journal, the disk and an
image of the target as the change found it, without the program."""

import json
import os
import stat
import tempfile

from apply_support import CONTROL
from support import run, write_file

# The user's own files, before baseline is installed over them (slot 1).
SETTINGS = b'{"theme":"dark"}'
AGENTS = b"# mine\n"


def baseline_over_user_files(owner):
    """Makes owner's temporary directory and, in it, a target holding the
    user's files with baseline installed over them."""
    owner._tmp = tempfile.TemporaryDirectory(prefix="tolo-e2e-")
    owner.tmp = os.path.realpath(owner._tmp.name)
    owner.target = os.path.join(owner.tmp, "target")
    write_file(os.path.join(owner.target, "settings.json"), SETTINGS, mode=0o600)
    write_file(os.path.join(owner.target, "AGENTS.md"), AGENTS)
    assert run("install", "baseline", "--target", owner.target).code == 0


def is_staging(name):
    return name.startswith(".") and name.endswith(".staging") and len(name) >= 10


def tree(path):
    """What stands at `path` as a target digest sees it: kinds, contents,
    execute bits, link texts; staging files passed over; None when
    nothing stands there."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return ("dir", {name: tree(os.path.join(path, name)) for name in os.listdir(path) if not is_staging(name)})
    with open(path, "rb") as data:
        return ("file", st.st_mode & 0o111, data.read())


def conjoined(paths):
    return paths[0] if len(paths) == 1 else ", ".join(paths[:-1]) + " and " + paths[-1]


def standing(target, journal, before):
    """The words after "the target stands as the interrupted {operation}
    left it": each path of `journal` holding its old content (as in the
    image `before`), new content or nothing, and the newest completed slot
    left in the pool that holds each path lost."""
    pool = os.path.join(target, CONTROL, "backups")
    old, new, absent, lost = [], [], [], []
    for path in sorted(journal["prior_contents"]):
        now = tree(os.path.join(target, path))
        if now is None:
            absent.append(path)
        elif now == tree(os.path.join(before, path)):
            old.append(path)
            continue
        else:
            new.append(path)
        lost.append(path)
    new = sorted(new + [path for path in journal.get("created_paths", [])
                        if path not in journal["prior_contents"] and os.path.lexists(os.path.join(target, path))])
    parts = []
    if old:
        parts.append(f"{conjoined(old)} {'holds its' if len(old) == 1 else 'hold their'} old content")
    if new:
        parts.append(f"{conjoined(new)} {'holds' if len(new) == 1 else 'hold'} new content")
    if absent:
        parts.append(f"{conjoined(absent)} {'is' if len(absent) == 1 else 'are'} absent")
    # The completed slots, newest first; one whose record does not parse is
    # moved aside by the same recovery.
    records = {}
    for name in sorted(os.listdir(pool), reverse=True):
        try:
            with open(os.path.join(pool, name, "slot.json")) as data:
                records[name] = json.load(data)
        except (OSError, ValueError):
            pass
    held = {}
    for path in lost:
        holder = next((slot for slot in records if os.path.lexists(os.path.join(pool, slot, "payload", path))), None)
        held.setdefault(holder, []).append(path)
    for slot in sorted((slot for slot in held if slot), reverse=True):
        record = records[slot]
        one = len(held[slot]) == 1
        parts.append(f"{slot}, taken before operation {record['operation_id']} ({record['operation']}), holds "
                     f"{conjoined(held[slot])}: restore --backup {slot} --target {target} gives "
                     f"{'it' if one else 'them'} back as {'it' if one else 'they'} stood then")
    if None in held:
        parts.append(f"no backup holds {conjoined(held[None])}")
    return ": " + "; ".join(parts) if parts else ""
