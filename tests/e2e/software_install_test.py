"""Installing and updating the agent's program under a prefix through the
command line with the project's own release archives: the plans, the exact
answers, what lies under the prefix afterwards, the store's rows read with
the sqlite3 tool, and the refusals that leave everything as it was."""

import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import time
import unittest
from datetime import datetime, timedelta, timezone

from apply_support import RELEASE, plan_digest, snapshot, stopped_pids, strace_log, write
from software_support import (COMMAND, CONTROL, STORE, SoftwareTest, archive, archive_digest, frame, prefix_digest,
                              scope_digest, set_aside_view, stage_digest, store_rows)
from support import run

URL = "https://releases.vessant-works.dev/vessant-works/tolo/releases/download"
SIZES = {"1.0.0": 42549511, "1.2.0": 42611136}


def refusal(reason, detail):
    return {"state": "refused", "rejected": True, "reason": reason, "detail": detail}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class InstallAndUpdate(SoftwareTest):
    def test_install_into_a_new_prefix(self):
        answer = self.software_plan("software_install", "1.0.0")
        plan = answer["plan"]
        self.assertEqual(answer["effects"], [
            f"download {URL}/v1.0.0/tolo-linux-x64.tar.gz (42549511 bytes) in the operation's own download phase",
            f"check those bytes against {archive_digest('1.0.0')}",
            f"extract them into {self.prefix}/1.0.0, whose tolo/tolo is the program",
            f"point {self.prefix}/bin/tolo at it"])
        self.assertEqual(plan["software_prefix"], self.prefix)
        self.assertEqual(plan["expected_software_digest"], prefix_digest(self.prefix))
        self.assertEqual(plan["software_version"], "1.0.0")
        self.assertEqual(plan["software_artifacts"], [{
            "platform": "linux/x86_64", "url": f"{URL}/v1.0.0/tolo-linux-x64.tar.gz",
            "sha256": archive_digest("1.0.0"), "byte_length": SIZES["1.0.0"], "entry_point": "bin/tolo"}])

        result = run(*self.software_args(answer, "1.0.0"))
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(result.out, compact(self.expected_answer(answer, "software_install", "1.0.0")) + "\n")
        self.assert_exposes("1.0.0", ["1.0.0"])
        # A prefix the install created went through its staging directory.
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(["target", "prefix", "software-plan.json"]))
        self.assertEqual(os.stat(self.prefix).st_mode & 0o777, 0o700)

        root = os.stat(self.prefix)
        identity = {"device": root.st_dev, "inode": root.st_ino}
        scope = "sha256:" + hashlib.sha256(
            frame("olvent:software-operation-scope:v1") + frame("") + frame("directory") +
            frame((0o700).to_bytes(4, "big")) + frame("") + frame(root.st_dev.to_bytes(8, "big")) +
            frame(root.st_ino.to_bytes(8, "big"))).hexdigest()
        parent = os.stat(self.tmp)
        intent = compact({
            "schema_version": 1,
            "intent": {"binding": {"id": "op-1", "digest": answer["plan_digest"]}, "command": COMMAND,
                       "version": "1.0.0", "kind": "install"},
            "root_identity": identity, "control": ".tolo-setup-system", "member": "tolo/tolo", "bin_was_absent": True,
            "initial_digest": scope, "outside_digest": scope,
            "allocation": {"parent": {"device": parent.st_dev, "inode": parent.st_ino}, "leaf": "prefix",
                           "stage": ".olvent-prefix-" + hashlib.sha256(b"prefix").hexdigest()},
            "root_mode": 0o700})
        self.assertEqual(store_rows(self.prefix, "SELECT id, digest, active, CAST(intent AS TEXT) AS intent, "
                                                 "CAST(outcome AS TEXT) AS outcome FROM operations"),
                         [{"id": "op-1", "digest": answer["plan_digest"], "active": None, "intent": intent,
                           "outcome": '{"kind":"installed","files":2}'}])
        listing = run("software", "--prefix", self.prefix)
        self.assertEqual(listing.out, f"tolo under {self.prefix}:\n\n  * 1.0.0\n\n  {self.prefix}/bin/tolo runs 1.0.0\n")

    def test_update_and_a_second_install_of_the_same_version(self):
        self.install("1.0.0")
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        self.assertEqual(answer["effects"][0], "move tolo from 1.0.0 to 1.2.0, keeping 1.0.0 where it is")
        # The admission binds the update to the prefix as it is, 1.0.0 by its
        # name and identity alone, since its receipt guards what it holds.
        members = ["1.2.0", "bin/tolo", "bin/.tolo.version", "bin/.tolo.manifest.json"]
        scope = (scope_digest(self.prefix, receipt_trees=["1.0.0"]),
                 scope_digest(self.prefix, members, receipt_trees=["1.0.0"]))
        result = run(*self.software_args(answer, "1.2.0", name="update.json"))
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), self.expected_answer(answer, "software_update", "1.2.0"))
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])
        self.assertEqual(
            store_rows(self.prefix, "SELECT id, active, CAST(outcome AS TEXT) AS outcome FROM operations ORDER BY id"),
            [{"id": "op-1", "active": None, "outcome": '{"kind":"installed","files":2}'},
             {"id": "op-2", "active": None, "outcome": '{"kind":"installed","files":2}'}])
        intent = json.loads(store_rows(self.prefix, "SELECT CAST(intent AS TEXT) AS i FROM operations "
                                                    "WHERE id='op-2'")[0]["i"])
        self.assertEqual((intent["initial_digest"], intent["outside_digest"], intent["receipt_trees"]),
                         (*scope, ["1.0.0"]))

        # The version installed again replaces its tree: the new tree stands
        # under the version's name, the displaced one is gone entry by entry.
        before = os.stat(os.path.join(self.prefix, "1.2.0"))
        answer = self.software_plan("software_install", "1.2.0", operation_id="op-3")
        self.assertEqual(answer["effects"][0], "replace 1.2.0, which is already installed")
        self.assertEqual(json.loads(run(*self.software_args(answer, "1.2.0", name="again.json")).out),
                         self.expected_answer(answer, "software_install", "1.2.0"))
        self.assertNotEqual(os.stat(os.path.join(self.prefix, "1.2.0")).st_ino, before.st_ino)
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])

    def test_the_same_plan_is_answered_from_its_outcome(self):
        # A plan that expires soon after its first apply; a machine too slow
        # to plan and apply within the window tries again with a wider one.
        for window in (30, 120, 480):
            expires = (datetime.now(timezone.utc) + timedelta(seconds=window)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            answer = self.software_plan("software_install", "1.2.0", operation_id=f"op-{window}", expires=expires)
            args = self.software_args(answer, "1.2.0")
            first = run(*args)
            if json.loads(first.out) != refusal("stale", "this plan expired before it was applied; no effect was made"):
                break
        self.assertEqual(json.loads(first.out), self.expected_answer(answer, "software_install", "1.2.0"))
        before = snapshot(self.prefix)
        stamps = {p: os.lstat(os.path.join(self.prefix, p)).st_mtime_ns for p in before}
        # Once the plan expired, an ended operation is still answered, without a
        # change. Its store is read only under the prefix's lock: while another
        # process holds it, the answer is that refusal, at once.
        time.sleep(max(0.0, datetime.strptime(expires, "%Y-%m-%dT%H:%M:%S.000Z").replace(
            tzinfo=timezone.utc).timestamp() + 1.2 - time.time()))
        lock_path = os.path.join(self.prefix, STORE, "target.lock")
        with open(lock_path, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            locked = run(*args)
        self.assertEqual(json.loads(locked.out), refusal("provider_unavailable", f"another process holds {lock_path}"))
        again = run(*args)
        self.assertEqual((again.code, again.err, again.out), (0, "", first.out))
        self.assertEqual(snapshot(self.prefix), before)
        self.assertEqual({p: os.lstat(os.path.join(self.prefix, p)).st_mtime_ns for p in before}, stamps)

        # The same plan expired before its first apply is refused.
        expired = self.software_plan("software_install", "1.2.0", operation_id="op-late",
                                     expires="2020-01-01T00:00:00.000Z")
        late = run(*self.software_args(expired, "1.2.0", name="late.json"))
        self.assertEqual(json.loads(late.out),
                         refusal("stale", "this plan expired before it was applied; no effect was made"))


class PlanNarrative(SoftwareTest):
    def test_effect_lines_follow_the_prefix(self):
        def first_line(operation, version):
            return self.software_plan(operation, version, operation_id="op-x")["effects"][0]

        os.makedirs(os.path.join(self.prefix, "1.2.0"))
        self.assertEqual(first_line("software_install", "1.0.0"),
                         "install 1.0.0 beside 1.2.0, which no entry point names")
        shutil.rmtree(self.prefix)
        self.install("1.0.0")
        self.assertEqual(first_line("software_install", "1.2.0"),
                         "move tolo from 1.0.0 to 1.2.0, keeping 1.0.0 where it is")
        self.assertEqual(first_line("software_update", "1.0.0"), "replace 1.0.0, which is already installed")

    def test_hand_made_prefixes(self):
        # Trees and bin laid out by hand, with no store: the plan says what
        # bin/tolo names, and a cancellation of a plan whose prefix is still
        # as it was planned has nothing of the plan's to find and records it.
        write(self.prefix, "1.0.0/tolo/tolo", b"#!/bin/sh\necho one\n")
        os.makedirs(os.path.join(self.prefix, "bin"))
        os.symlink(os.path.join(self.prefix, "1.0.0/tolo/tolo"), os.path.join(self.prefix, "bin/tolo"))
        write(self.prefix, "bin/.tolo.version", b"1.0.0\n")
        update = self.software_plan("software_update", "1.2.0", operation_id="op-hand")
        self.assertEqual(update["effects"][0], "move tolo from 1.0.0 to 1.2.0, keeping 1.0.0 where it is")
        os.unlink(os.path.join(self.prefix, "bin/.tolo.version"))
        self.assertEqual(self.software_plan("software_update", "1.2.0", operation_id="op-hand")["effects"][0],
                         "move tolo from 1.0.0 to 1.2.0, keeping 1.0.0 where it is")

        write(self.prefix, "1.2.0/tolo/tolo", b"#!/bin/sh\necho two\n")
        planned = self.software_plan("software_update", "1.2.0", operation_id="op-cancel")
        before = snapshot(self.prefix)
        cancelled = run(*self.cancel_args(self.software_args(planned, "1.2.0", name="cancel.json")))
        self.assertEqual((cancelled.code, cancelled.err), (0, ""))
        answer = json.loads(cancelled.out)
        self.assertEqual((answer["state"], answer["software_changed"]), ("cancelled", False))
        self.assertEqual({p: v for p, v in snapshot(self.prefix).items() if not p.startswith(STORE)}, before)
        self.assertEqual(store_rows(self.prefix, "SELECT id, active, CAST(outcome AS TEXT) AS outcome FROM operations"),
                         [{"id": "op-cancel", "active": None, "outcome": '{"kind":"cancelled"}'}])

    def test_plan_refusals(self):
        cases = [
            (["--operation", "software_install"], "provider_unavailable",
             "software operations require an absolute --prefix, separate from --target"),
            (["--operation", "software_update", "--prefix", self.prefix], "provider_unavailable",
             f"there is no tolo under {self.prefix} to update; software_install is the operation that puts one there"),
            (["--operation", "software_install", "--prefix", self.prefix, "--software-version", "2.0.0"],
             "unsupported_operation",
             "this build names tolo 1.2.0 and 1.0.0; it cannot install 2.0.0, and installing one it does name "
             "instead would be answering a question nobody asked"),
        ]
        for extra, reason, detail in cases:
            with self.subTest(extra=extra):
                result = run("plan-operation", "--target", self.target, "--json", "--provider-release-digest", RELEASE,
                             "--operation-id", "op-1", "--expires-at", "2030-01-01T00:00:00.000Z", *extra)
                self.assertEqual((result.code, result.err), (0, ""))
                self.assertEqual(json.loads(result.out), refusal(reason, detail))
        self.assertFalse(os.path.exists(self.prefix))


class RefusalTest(SoftwareTest):
    def edited(self, answer, *dropped, **members):
        """The plan with members dropped or replaced, its digest computed here."""
        plan = {k: v for k, v in dict(answer["plan"], **members).items() if k not in dropped}
        return dict(answer, plan=plan, plan_digest=plan_digest(plan))

    def assert_refused(self, args, reason, detail):
        result = run(*args)
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out), refusal(reason, detail))


class Refusals(RefusalTest):
    def test_plan_and_artifact_refusals(self):
        self.install("1.0.0")
        before = snapshot(self.prefix)
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        planned = answer["plan"]["software_artifacts"][0]
        digest = archive_digest("1.2.0")
        other = "sha256:" + "0" * 64
        short = os.path.join(self.tmp, "short.tar.gz")
        with open(archive("1.2.0"), "rb") as source, open(short, "wb") as out:
            out.write(source.read(1000))
        bent = os.path.join(self.tmp, "bent.tar.gz")
        shutil.copy(archive("1.2.0"), bent)
        with open(bent, "r+b") as f:
            f.seek(SIZES["1.2.0"] - 1)
            f.write(b"\x01")
        with open(bent, "rb") as f:
            bent_digest = "sha256:" + hashlib.sha256(f.read()).hexdigest()
        differs = "the planned software artifact differs from this provider's exact platform artifact"
        header = "the software plan does not match this provider, release, target, scope or platform; no software " \
                 "effect was made"
        cases = [
            ("two artifacts", answer, [archive("1.2.0"), archive("1.2.0")], "provider_unavailable",
             "software_update installs the 1 artifact the plan named, and 2 were given; pass one --software-artifact "
             "per entry, in the plan's order"),
            ("no artifact", answer, [], "provider_unavailable",
             "software_update installs the 1 artifact the plan named, and 0 were given; pass one --software-artifact "
             "per entry, in the plan's order"),
            ("none planned", self.edited(answer, software_artifacts=[]), None, "provider_unavailable",
             "software_update installs the 1 artifact the plan named, and the plan listed 0"),
            ("two planned", self.edited(answer, software_artifacts=[planned, planned]), None, "provider_unavailable",
             "software_update installs the 1 artifact the plan named, and the plan listed 2"),
            ("planned digest", self.edited(answer, software_artifacts=[dict(planned, sha256=other)]), None,
             "digest_mismatch", f"this plan binds 1.2.0 but names {other}; tolo publishes {digest}"),
            ("planned platform", self.edited(answer, software_artifacts=[dict(planned, platform="linux/arm64")]), None,
             "digest_mismatch", differs),
            ("planned size", self.edited(answer, software_artifacts=[dict(planned, byte_length=1000)]), None,
             "digest_mismatch", differs),
            ("planned address", self.edited(answer, software_artifacts=[dict(planned, url="https://x.invalid/t")]),
             None, "digest_mismatch", differs),
            ("planned entry point", self.edited(answer, software_artifacts=[dict(planned, entry_point="tolo/tolo")]),
             None, "digest_mismatch", differs),
            ("artifact as an array", self.edited(answer, software_artifacts=[[planned["platform"], planned["url"],
                                                                             planned["sha256"], 7]]),
             None, "provider_unavailable",
             "the plan artifact has no usable software_artifacts: invalid length 4, expected struct SoftwareArtifact "
             "with 5 elements"),
            ("artifact member missing", self.edited(answer, software_artifacts=[
                {k: v for k, v in planned.items() if k != "url"}]), None, "provider_unavailable",
             "the plan artifact has no usable software_artifacts: missing field `url`"),
            ("artifact size", answer, [short], "digest_mismatch",
             f"the artifact for 1.2.0 must match {digest}: software artifact is 1000 bytes; the plan named "
             f"{SIZES['1.2.0']}"),
            ("artifact digest", answer, [bent], "digest_mismatch",
             f"the artifact for 1.2.0 must match {digest}: software artifact hashes to {bent_digest}; the plan "
             f"named {digest}"),
            ("header platform", self.edited(answer, platform={"os": "linux", "arch": "arm64"}), None, "stale", header),
            ("header provider", self.edited(answer, provider_version="0.0.93"), None, "stale", header),
            ("header target", self.edited(answer, canonical_target="/elsewhere"), None, "stale", header),
            ("header scope", self.edited(answer, target_scope="global"), None, "stale", header),
            ("native capture", self.edited(answer, native_capture={}), None, "stale", header),
            ("no software version", self.edited(answer, "software_version"), None, "provider_unavailable",
             "the plan artifact has no software_version"),
            ("cancelled with an expiry of another shape", self.edited(answer, expires_at="2030-01-01T00:00:00Z"), [],
             "stale", "the plan expiry is malformed", "--cancel"),
        ]
        for label, plan, artifacts, reason, detail, *extra in cases:
            with self.subTest(label):
                self.assert_refused(self.software_args(plan, "1.2.0", artifacts=artifacts) + extra, reason, detail)
        self.assertEqual(snapshot(self.prefix), before)
        self.assertEqual(store_rows(self.prefix, "SELECT id FROM operations"), [{"id": "op-1"}])

    def test_binding_refusals(self):
        answer = self.software_plan("software_install", "1.2.0")
        prefix_args = self.software_args(answer, "1.2.0")
        index = prefix_args.index("--prefix")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        without = prefix_args[:index] + prefix_args[index + 2:]
        self.assert_refused(without, "provider_unavailable",
                            "software_install installs a program, which lives under --prefix, not under --target; "
                            "name an absolute --prefix")
        self.assert_refused(self.software_args(answer, "1.2.0", prefix=elsewhere), "stale",
                            f"this plan is bound to --prefix {self.prefix}; --prefix {elsewhere} is a different "
                            f"resource; no effect was made")
        self.assertFalse(os.path.exists(self.prefix) or os.path.exists(elsewhere))

        self.assert_refused(self.software_args(self.edited(answer, operation="software_update"), "1.2.0"),
                            "provider_unavailable", "there is no installed software to update; use software_install")
        self.assert_refused(self.software_args(self.edited(answer, operation="software_remove"), "1.2.0"),
                            "unsupported_operation",
                            "software_remove downloads nothing, so it takes no --software-artifact")
        self.assert_refused(self.software_args(answer, "1.2.0") + ["--cancel"], "unsupported_operation",
                            "software cancellation requires an exact update or removal plan")

        # A trailing separator names the same prefix.
        result = run(*self.software_args(answer, "1.2.0", prefix=self.prefix + "/"))
        self.assertEqual(json.loads(result.out)["state"], "verified", result.out)
        # The same operation identifier under another plan is an inconsistency.
        replay = self.edited(answer, expires_at="2031-01-01T00:00:00.000Z")
        self.assert_refused(self.software_args(replay, "1.2.0"), "recovery_required",
                            "software record, content or directory identity is inconsistent; recorded objects were "
                            "preserved")

    def test_a_changed_prefix(self):
        self.install("1.0.0")
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        write(self.prefix, "notes.txt", "mine\n")
        before = snapshot(self.prefix)
        self.assert_refused(self.software_args(answer, "1.2.0"), "stale",
                            "the software prefix changed before operation admission; no software effect was made; "
                            "plan and apply it again")
        self.assertEqual(snapshot(self.prefix), before)

    def test_a_stored_receipt_that_does_not_read(self):
        # Installing 1.0.0 again reads its receipt: one that does not decode,
        # or is longer than a receipt may be, stops the run with every tree
        # and the row left as they are.
        self.install("1.0.0")
        database = os.path.join(self.prefix, STORE, "records.sqlite3")
        catch_all = "software record, content or directory identity is inconsistent; recorded objects were preserved"
        answer = self.software_plan("software_install", "1.0.0", operation_id="op-2")
        # The first apply admits the operation and stops at the receipt; the
        # next applies of the plan resume it and meet the same record.
        for payload in ["CAST('{\"schema_version\":1}' AS BLOB)", "zeroblob(16777217)"]:
            with self.subTest(payload=payload):
                subprocess.run([shutil.which("sqlite3"), database,
                                f"UPDATE records SET payload={payload} WHERE kind='receipt'"], check=True)
                stored = store_rows(self.prefix, "SELECT hex(payload) AS p FROM records WHERE kind='receipt'")
                trees = {p: v for p, v in snapshot(self.prefix).items() if not p.startswith(STORE)}
                self.assert_refused(self.software_args(answer, "1.0.0", name="again.json"), "recovery_required",
                                    catch_all)
                self.assertEqual({p: v for p, v in snapshot(self.prefix).items() if not p.startswith(STORE)}, trees)
                self.assertEqual(store_rows(self.prefix, "SELECT hex(payload) AS p FROM records WHERE kind='receipt'"),
                                 stored)

    def test_a_managed_target_binds_only_what_the_provider_wrote(self):
        # A target with a setup the provider recorded, beside the user's own
        # files: a software plan binds the recorded files only.
        self.assertEqual(run("install", "baseline", "--target", self.target).code, 0)
        write(self.target, "notes.md", "mine\n")
        answer = self.software_plan("software_install", "1.2.0")
        write(self.target, "notes.md", "still mine\n")
        result = run(*self.software_args(answer, "1.2.0"))
        self.assertEqual(json.loads(result.out), self.expected_answer(answer, "software_install", "1.2.0"))

        answer = self.software_plan("software_install", "1.0.0", operation_id="op-2")
        with open(os.path.join(self.target, "AGENTS.md"), "a") as f:
            f.write("changed by hand\n")
        before = snapshot(self.prefix)
        self.assert_refused(self.software_args(answer, "1.0.0"), "stale",
                            "the target changed before software operation admission; no software effect was made; "
                            "plan and apply it again")
        self.assertEqual(snapshot(self.prefix), before)


class ExposureRefusals(RefusalTest):
    def test_bin_a_link_the_provider_did_not_make(self):
        # A bin directory reached through a link cannot be looked at as the
        # exposure's home: the install stops, naming the link, before
        # anything is extracted, and everything stays as it was. (A member of
        # a form the provider never writes is set aside instead:
        # software_foreign_names_test; more links: software_prefix_links_test.)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        inconsistent = ("software record, content or directory identity is inconsistent; recorded objects were "
                        f"preserved; {self.prefix}/bin is a symbolic link, not the directory this provider keeps "
                        "there; nothing is pending: move it out of the prefix, then plan and apply it again")
        os.mkdir(self.prefix)
        os.symlink(elsewhere, os.path.join(self.prefix, "bin"))
        before = {p: v for p, v in snapshot(self.prefix).items() if not p.startswith(STORE)}
        answer = self.software_plan("software_install", "1.2.0", operation_id="op-0")
        self.assert_refused(self.software_args(answer, "1.2.0", name="op-0.json"), "recovery_required", inconsistent)
        self.assertEqual({p: v for p, v in snapshot(self.prefix).items() if not p.startswith(STORE)}, before)
        self.assertEqual(os.listdir(elsewhere), [])
        # A refusal before any effect leaves nothing recorded: another plan for
        # that prefix meets only the same link, and once it is gone the plan
        # installs.
        answer = self.software_plan("software_install", "1.2.0", operation_id="op-again")
        self.assert_refused(self.software_args(answer, "1.2.0", name="again.json"), "recovery_required", inconsistent)
        os.unlink(os.path.join(self.prefix, "bin"))
        answer = self.software_plan("software_install", "1.2.0", operation_id="op-last")
        result = run(*self.software_args(answer, "1.2.0", name="last.json"))
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertEqual(json.loads(result.out)["state"], "verified", result.out)

    def test_a_file_of_the_users_at_the_command_is_set_aside(self):
        # Nothing installed yet, a file of the user's where the command goes:
        # it is moved aside, as it was, and the version exposed.
        os.makedirs(os.path.join(self.prefix, "bin"))
        write(os.path.join(self.prefix, "bin"), "tolo", "#!/bin/sh\n", mode=0o700)
        answer = self.software_plan("software_install", "1.0.0")
        result = json.loads(run(*self.software_args(answer, "1.0.0")).out)
        self.assertEqual(result, dict(self.expected_answer(answer, "software_install", "1.0.0"),
                                      set_aside=result.get("set_aside")))
        self.assertEqual(set_aside_view(self.prefix, result),
                         {"bin": ("directory", 0o700, b""), "bin/tolo": ("file", 0o700, b"#!/bin/sh\n")})
        self.assert_exposes("1.0.0", ["1.0.0"], [CONTROL])


class Race(SoftwareTest):
    def test_a_second_process_is_refused_at_once(self):
        self.install("1.0.0")
        answer = self.software_plan("software_update", "1.2.0", operation_id="op-2")
        args = self.software_args(answer, "1.2.0")
        lock = os.path.join(self.prefix, STORE, "target.lock")
        # The first process stops at its first fsync, which it makes holding
        # the prefix's lock, and goes on only once the second has answered.
        log = os.path.join(self.tmp, "first.strace")
        first = subprocess.Popen(
            [shutil.which("strace"), "-f", "-qq", "-o", log, "-e", "trace=fsync", "-e",
             "inject=fsync:signal=STOP:when=1", os.environ.get("TOLO_BIN"), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={"PATH": os.environ.get("PATH", ""), "HOME": "/nonexistent", "ASAN_OPTIONS": "detect_leaks=0"})
        try:
            deadline = time.monotonic() + 120
            while not stopped_pids(strace_log(log)) and first.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(stopped_pids(strace_log(log)), "the first process never reached its first fsync")
            with open(lock, "a") as probe:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Had it waited for the lock, it would find the prefix changed.
            second = run(*self.software_args(self.with_operation_id(answer, "op-3"), "1.2.0", name="second.json"))
            self.assertEqual(json.loads(second.out), refusal("provider_unavailable", f"another process holds {lock}"))
        finally:
            for pid in stopped_pids(strace_log(log)):
                os.kill(pid, signal.SIGCONT)
            out, err = first.communicate(timeout=120)
        self.assertEqual(json.loads(out), self.expected_answer(answer, "software_update", "1.2.0"), err)
        self.assert_exposes("1.2.0", ["1.0.0", "1.2.0"])


if __name__ == "__main__":
    unittest.main()
