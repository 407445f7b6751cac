"""Forward plans written by hand, the way a caller would hand one back to
apply-operation, and the forward store read back with the sqlite3 tool.

A forward plan is built here from provider-info, the target on disk and the
bundle flags alone; its digest and its expected target digest are computed
apart from the program."""

import json
import os
import stat
import subprocess

import bundlegen as g
from apply_support import CONTROL, EXPIRES, RELEASE, STATE_FILE, ApplyTest, info, plan_digest, read, snapshot
from support import run
from tree_digests import target_identity

DIGESTS = os.path.join(CONTROL, "written-digests.json")


def as_an_earlier_build_left_it(target, inside=()):
    """The provider state as an earlier build left it: no digest record
    beside it, and of the record's members those named in `inside` kept
    inside the state file instead, as the build before the record kept them
    (none: a build that kept no digests)."""
    record = json.loads(read(target, DIGESTS))
    os.unlink(os.path.join(target, DIGESTS))
    state = json.loads(read(target, STATE_FILE))
    for member in inside:
        if member in record:
            state[member] = record[member]
    with open(os.path.join(target, STATE_FILE), "wb") as f:
        f.write(json.dumps(state, separators=(",", ":")).encode())


FORWARD_CHANGED = ("forward configuration request, content or physical target changed; recovery requires the "
                   "original request")
MISMATCH = "forward configuration requires the original bound plan and unchanged owned state"
# A file of the target its owner may not read, as a forward refusal names it
# after its fixed text, with what gets past it: {again} is "apply the same
# plan again" or "run the same plan-operation again".
UNREADABLE = ("; {path} has mode 0200, which gives its owner no read permission: Permission denied; give its owner "
              "read permission back, then {again}")
CANCELLED = "the exact forward configuration operation was cancelled"
# A store whose database cannot be read while an operation is staged in it:
# what follows the refusals, and recovery's detail once it moved them aside.
UNREADABLE_UNDER_STAGED = ("; the forward store {store} cannot be opened: {cause}, so the operation staged in it "
                           "cannot be finished from it; recover-operation --target {target} --json puts in place "
                           "the written-fields record and state file that operation staged once its changes were "
                           "made, if it had, and moves the store aside with that operation's transaction directory "
                           "and journal, keeping them in the backup archive, and forward changes then go on with a "
                           "new store")
STAGED_STORE_MOVED = ("the forward store could not be opened, and the operation staged in it cannot be finished "
                      "without its records, so the store was moved aside with everything in it, and with that "
                      "operation's transaction directory and journal, and all are kept in the backup archive, with "
                      "any incomplete captures; forward changes go on with a new store; nothing else in the target "
                      "was changed: each file that operation changes holds its old or its new content, whole, and "
                      "applying the same plan again finishes that operation, which no other forward operation may "
                      "come before")
# What names an install recovery set aside before its plan finished it, its
# journal kept at {journal}, and refuses any other operation, saying {why};
# {operation} is "{id} ({kind})". Should its plan be lost, the road named is
# that operation planned again under its id with the bundle it applied.
class _SetAside:
    TEXT = ("forward operation {operation} had not finished when recovery moved its forward store aside, and the "
            "files it changes may hold what it wrote, which nothing but its journal, kept at {journal}, records "
            "now{why}: applying its plan again finishes it, and a forward remove then takes out what it wrote; "
            "should that plan be lost, {road}; without that bundle, once what it wrote is out of those files, moving "
            "{journal} out of the backup archive lets other operations go on")

    def format(self, operation, journal, why):
        if ("/" + CONTROL + "/") not in journal:  # a placeholder, filled in later by format(journal=...)
            return _JournalLater("", operation, why)
        return self.TEXT.format(operation=operation, journal=journal, why=why,
                                road=planned_again_road(journal, *operation[:-1].split(" (")))


class _JournalLater(str):
    """SET_ASIDE's text for a journal path given later, after what comes
    before it: format(journal=...) gives the whole text."""

    def __new__(cls, prefix, operation, why):
        text = super().__new__(cls, prefix + "{journal}")
        text.prefix, text.operation, text.why = prefix, operation, why
        return text

    def __radd__(self, other):
        return _JournalLater(other + self.prefix, self.operation, self.why)

    def format(self, journal):
        return self.prefix + SET_ASIDE.format(self.operation, journal, self.why)


def planned_again_road(journal, operation_id, kind):
    """The road named past a set-aside install whose plan was lost: the same
    operation planned again under its id with the bundle it applied, both
    commands written out in full; the target is the one whose control
    directory holds `journal`."""
    target = journal[:journal.index("/" + CONTROL + "/")]
    release = info()["provider_build_digest"]
    flags = ("--bundle <bundle-file> --bundle-format <bundle-format> --bundle-digest <bundle-digest> "
             "--artifact-digest <artifact-digest> --bundle-size <bundle-size>")
    return (f"the same {kind} planned again under operation id {operation_id} with the bundle it applied records what "
            "it wrote where each file holds exactly what that bundle puts there, and writes the rest, and a forward "
            f"remove then takes it out: plan-operation --target {target} --json --operation {kind} --recovery-mode "
            f"forward {flags} --provider-release-digest {release} --operation-id {operation_id} --expires-at "
            f"<expires-at>, then apply-operation --target {target} --json --plan <plan-file> --plan-digest "
            f"<plan-digest> --provider-release-digest {release} {flags}; the placeholders are the caller's: "
            "<bundle-file> that bundle, <bundle-format>, <bundle-digest>, <artifact-digest> and <bundle-size> its "
            "format, digests and size in bytes, <expires-at> a time to come such as 2030-01-01T00:00:00.000Z, "
            "<plan-file> a file holding the \"plan\" member of plan-operation's answer and <plan-digest> that "
            "answer's \"plan_digest\"")


SET_ASIDE = _SetAside()
# The same for a remove: its plan no longer matches once it changed a file.
STAGED_REMOVE_MOVED = STAGED_STORE_MOVED.replace(
    "applying the same plan again finishes that operation, which no other forward operation may come before",
    "applying the same plan again starts the operation anew if none of them has changed yet; else a forward remove "
    "planned anew takes out what is left, or names what keeps it from that and the way out")
# Recovery's detail where the operation staged in a store that cannot be read
# was recording what it had done, and its staged records were put in place.
RECORDS_FINISHED = ("the forward store could not be opened; the operation staged in it had made every change to the "
                    "target and was recording them, and the written-fields record and the provider state it had "
                    "staged were put in place from its transaction directory, so that operation is finished and a "
                    "forward remove takes out what it wrote; the store was then moved aside with everything in it, "
                    "and with that operation's transaction directory and journal, and all are kept in the backup "
                    "archive, with any incomplete captures; forward changes go on with a new store; nothing else in "
                    "the target was changed, and the finished operation's plan must not be applied again")
# The same where the written-fields record already stood (the operation, or
# a recovery killed since, had put it in place), or both records did.
BOTH_STAGED = ("was recording them, and the written-fields record and the provider state it had staged were put in "
               "place from its transaction directory")
STATE_FINISHED = RECORDS_FINISHED.replace(BOTH_STAGED, "was recording them, and the provider state it had staged was "
                                          "put in place from its transaction directory, its written-fields record "
                                          "standing already")
RECORDED_FINISHED = RECORDS_FINISHED.replace(BOTH_STAGED, "had recorded them: its written-fields record and provider "
                                             "state stood already")
# What recovery's detail adds once a damaged store has gone: the answers of
# its ended operations kept in the store made anew, or that none is left.
KEPT_ANSWERS = ("; the answers of the 2 forward operations that had ended, completed or cancelled, were read from it "
                "and kept in the new store, so their plans are answered as before and never applied anew")
NONE_KNOWN = ("; plans whose forward operations were cancelled or completed before then are no longer known to the "
              "forward store and must not be applied")

# Leftovers of a forward operation (its journal, its transaction directory)
# that no operation of the forward store holds as unfinished.
LEFTOVERS_WAY_OUT = ("recover-operation --target {target} --json moves {them} aside into the backup archive, changing "
                     "nothing else, and planning and applying then go on from the target as it stands")
LEFTOVERS_MOVED = ("{what} of a forward operation that the forward store does not hold as unfinished, which no apply "
                   "could finish, {were} moved aside and kept in the backup archive, with any incomplete captures; "
                   "nothing else in the target was changed: each file that operation changes holds its old or its new "
                   "content, whole, and planning and applying go on from the target as it stands")


def leftovers_note(target, operation, transaction):
    """What follows a refusal that meets the journal of `operation` (None:
    no journal) and, when `transaction`, the transaction directory, none of
    which the forward store holds as unfinished."""
    control = os.path.join(target, CONTROL)
    journal, staging = os.path.join(control, "journal.json"), os.path.join(control, "transaction")
    if operation is None:
        return ("; %s belongs to no forward operation the forward store holds as unfinished, so no apply can finish "
                "what was staged there; " % staging) + LEFTOVERS_WAY_OUT.format(target=target, them="it")
    return ("; %s belong%s to forward operation %s, which the forward store does not hold as unfinished, so no apply "
            "can finish it; " % (journal + " and " + staging if transaction else journal, "" if transaction else "s",
                                 operation)
            + LEFTOVERS_WAY_OUT.format(target=target, them="them" if transaction else "it"))


def leftovers_moved(control, operation, transaction):
    """Recovery's detail and the entries it lists once it moved those
    leftovers from the control directory `control`."""
    what = " and ".join(name for name, there in (("the journal", operation is not None),
                                                  ("the transaction directory", transaction)) if there)
    archive = os.path.join(control, "backups", "incomplete")
    moved = []
    if transaction:
        moved.append({"path": os.path.join(control, "transaction"), "moved_to": os.path.join(archive, "transaction-0"),
                      "reason": "the transaction directory of a forward operation that the forward store does not "
                                "hold as unfinished"})
    if operation is not None:
        moved.append({"path": os.path.join(control, "journal.json"),
                      "moved_to": os.path.join(archive, "journal.json-0"),
                      "reason": "the journal of forward operation %s, which the forward store does not hold as "
                                "unfinished" % operation})
    return LEFTOVERS_MOVED.format(what=what, were="were" if len(moved) > 1 else "was"), moved


def entry_image(path):
    """A directory's entries, or a file's bytes: what a move aside must keep."""
    if os.path.isdir(path):
        return snapshot(path)
    with open(path, "rb") as f:
        return f.read()


def staged_store_moved_aside(control, cause, finished=False):
    """The entries recovery lists when it moves aside a store that cannot be
    read, with the operation staged in it (`finished` from its staged
    records, else its journal kept as unfinished), from the control
    directory `control`: (path, where it went, why)."""
    archive = os.path.join(control, "backups", "incomplete")
    whose = ("a forward operation finished from its staged records once its store could not be opened" if finished
             else "a forward operation that cannot be finished without its store")
    return [{"path": os.path.join(control, "transaction"), "moved_to": os.path.join(archive, "transaction-0"),
             "reason": "the transaction directory of " + whose},
            {"path": os.path.join(control, "journal.json"),
             "moved_to": os.path.join(archive, "journal.json-0" if finished else "unfinished-journal.json-0"),
             "reason": "the journal of " + whose},
            {"path": os.path.join(control, "forward"), "moved_to": os.path.join(archive, "forward-0"),
             "reason": "the forward store cannot be opened: " + cause}]


def claim_value(flags):
    """The plan's bundle member for the five bundle flags."""
    given = dict(zip(flags[::2], flags[1::2]))
    return {"bundle_format": given["--bundle-format"], "bundle_digest": given["--bundle-digest"],
            "artifact_digest": given["--artifact-digest"], "bundle_size": int(given["--bundle-size"])}


def recorded_written_paths(target):
    path = os.path.join(target, STATE_FILE)
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return json.load(f)["written_paths"]


def forward_plan(target, operation, bundle=None, operation_id="op-1", expires=EXPIRES, effects=None):
    """The plan this provider binds for a forward `operation` on `target` as
    it stands now, with `bundle` (the five flags) or none."""
    provider = info()
    return {
        "format": "qarn-provider-plan/3",
        "protocol_version": 3,
        "provider_id": provider["provider_id"],
        "provider_version": provider["provider_version"],
        "provider_build_digest": provider["provider_build_digest"],
        "provider_release_digest": RELEASE,
        "operation_id": operation_id,
        "operation": operation,
        "canonical_target": target,
        "expected_target_digest": target_identity(target, recorded_written_paths(target)),
        "projection_profile_digest": provider["projection_profile"]["digest"],
        "bundle": claim_value(bundle) if bundle else None,
        "backup_ref": None,
        "restore_target_digest": None,
        "recovery_mode": "forward",
        "permission_profile": None,
        "platform": {"os": "linux", "arch": "x86_64"},
        "expires_at": expires,
        "effects": effects or ["retain desired bytes until forward recovery completes; create no configuration backup"],
    }


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def pair(path):
    """The [device,inode] text of an entry, as the store records it."""
    st = os.lstat(path)
    return f"[{st.st_dev},{st.st_ino}]"


def umasked(mode):
    mask = os.umask(0)
    os.umask(mask)
    return mode & ~mask


class ForwardTest(ApplyTest):
    """Helpers to hand forward plans to apply-operation and read the store."""

    def planned(self, operation, *extra, operation_id):
        """plan-operation's answer, planned or refused, as a dict."""
        result = run("plan-operation", "--target", self.target, "--json", "--operation", operation,
                     "--provider-release-digest", RELEASE, "--operation-id", operation_id, "--expires-at", EXPIRES,
                     *extra)
        self.assertEqual((result.code, result.err), (0, ""))
        return json.loads(result.out)

    def applied(self, answer, *extra):
        """Applies a plan `answer` that must have been planned, which must verify."""
        self.assertEqual(answer["state"], "planned", answer)
        self.assertEqual(self.apply(answer, *extra)["state"], "verified")

    def plan_and_apply(self, operation, files, contributions, operation_id, forward=True):
        """`operation` planned with a bundle declaring `files` (none for a
        remove) and applied; gives plan-operation's answer when refused."""
        bundle = ()
        if files is not None:
            bundle = contribution_bundle(self.tmp, files, contributions, name=operation_id + ".zip")
        answer = self.planned(operation, *(("--recovery-mode", "forward") if forward else ()), *bundle,
                              operation_id=operation_id)
        if answer["state"] == "refused":
            return answer
        self.applied(answer, *bundle)
        return None

    def forward_args(self, plan, *extra, name="forward.json", release=RELEASE):
        return ["apply-operation", "--target", self.target, "--json", "--plan", self.save_plan(plan, name),
                "--plan-digest", plan_digest(plan), "--provider-release-digest", release, *extra]

    def forward(self, plan, *extra, name="forward.json", release=RELEASE):
        """The answer as printed: one compact JSON line, exit code 0."""
        result = run(*self.forward_args(plan, *extra, name=name, release=release))
        self.assertEqual((result.code, result.err), (0, ""), result.out)
        self.assertTrue(result.out.endswith("\n"))
        return result.out[:-1]

    def assert_forward_refused(self, plan, extra, reason, detail, release=RELEASE):
        answer = self.forward(plan, *extra, release=release)
        self.assertEqual(answer, compact({"state": "refused", "rejected": True, "reason": reason, "detail": detail}))

    def control(self, *parts):
        return os.path.join(self.target, CONTROL, *parts)

    def rows(self, sql):
        """Rows of the target's forward store read with the sqlite3 tool, each
        a list of column texts (NULL as None)."""
        database = self.control("forward", "records.sqlite3")
        result = subprocess.run(["sqlite3", "-readonly", "-json", database, sql], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [list(row.values()) for row in json.loads(result.stdout or "[]")]

    def store_exec(self, sql):
        """Changes the store's rows behind the program's back, as a person with
        the sqlite3 tool could."""
        database = self.control("forward", "records.sqlite3")
        result = subprocess.run(["sqlite3", database, sql], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

    def operations(self):
        return self.rows("SELECT id, digest, CAST(admission AS TEXT), CAST(context AS TEXT), CAST(stage AS TEXT), "
                         "phase, active, CAST(outcome AS TEXT) FROM operations ORDER BY id")

    def changes(self):
        return self.rows("SELECT operation, sequence, CAST(metadata AS TEXT), iif(payload IS NULL, NULL, hex(payload)) FROM changes "
                         "ORDER BY operation, sequence")

    def target_files(self):
        """Everything of the target outside its control directory."""
        return {k: v for k, v in snapshot(self.target).items() if not k.startswith(CONTROL)}

    def transaction_state(self):
        """The transaction directory's mode and entries, or None."""
        path = self.control("transaction")
        if not os.path.lexists(path):
            return None
        return stat.S_IMODE(os.lstat(path).st_mode), sorted(os.listdir(path))

    def journal(self):
        path = self.control("journal.json")
        if not os.path.lexists(path):
            return None
        return stat.S_IMODE(os.lstat(path).st_mode), read(self.target, os.path.join(CONTROL, "journal.json"))


def expected_journal(plan, digest, scope=None):
    """journal.json as the engine publishes it for `plan`: canonical JSON."""
    journal = {"schema_version": 1, "phase": "prepared", "operation_id": plan["operation_id"],
               "operation": plan["operation"], "plan_digest": digest,
               "target_precondition_digest": plan["expected_target_digest"], "backup_ref": None}
    if scope:
        journal["target_scope"] = scope
    return g.canonical(journal)


def admission_text(plan, digest, scope=None):
    return compact({"operation_id": plan["operation_id"], "plan_digest": digest, "operation": plan["operation"],
                    "target_precondition_digest": plan["expected_target_digest"], "target_scope": scope})


def answer_text(state, plan, digest):
    """The prepared answer or the cancellation outcome, in their member order."""
    return compact({"state": state, "operation_id": plan["operation_id"], "operation": plan["operation"],
                    "plan_digest": digest, "expected_target_digest": plan["expected_target_digest"],
                    "configuration_changed": False})


def contribution_bundle(directory, files, contributions, name="bundle.zip"):
    """A valid bundle declaring `files` ({path: bytes}), where the paths of
    `contributions` ({path: (parser_id, ownership_key, host bytes or None)})
    carry a contribution planned against those host bytes; gives the five
    bundle flags."""
    manifest = g.manifest_for(info()["projection_profile"], files)
    for entry in manifest["files"]:
        if entry["path"] in contributions:
            parser, key, host = contributions[entry["path"]]
            entry["contribution"] = {"parser_id": parser, "ownership_key": key,
                                     "host_digest": None if host is None else g.digest(host)}
    data, manifest = g.build(manifest, files)
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return ["--bundle", path, "--bundle-format", g.FORMAT, "--bundle-digest", manifest["bundle_digest"],
            "--artifact-digest", g.digest(data), "--bundle-size", str(len(data))]
