"""apply-operation --prepare and --cancel on forward plans: the bound-plan
check, admission and staging of an operation, its cancellation, and the
forward store's rows as the sqlite3 tool reads them back."""

import hashlib
import json
import os
import shutil

from apply_support import CONTROL, REGION, STATE_FILE, make_bundle, read, snapshot, write
from forward_support import (CANCELLED, FORWARD_CHANGED, MISMATCH, ForwardTest, admission_text, answer_text, compact,
                             expected_journal, forward_plan, pair, umasked)
from apply_support import plan_digest

PASSPORT_ID = "01JBUNDLEPASSPORT0000000000"
FILES = {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "prompts/review.md": b"review\n",
         "skills/demo/SKILL.md": b"# demo\n"}


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def after(data, mode=0o644):
    return [sha(data), len(data), mode]


class ForwardPrepareTest(ForwardTest):
    def setUp(self):
        super().setUp()
        write(self.target, "notes.txt", "mine\n")
        write(self.target, "skills/mine/notes.md", "my skill\n")
        write(self.target, "auth.json", "{}", mode=0o600)
        self.bundle = make_bundle(self.tmp, FILES)
        self.fplan = forward_plan(self.target, "install", self.bundle)
        self.digest = plan_digest(self.fplan)

    def prepare(self, plan=None, bundle=None):
        return self.forward(plan or self.fplan, *(self.bundle if bundle is None else bundle), "--prepare")

    def cancel(self, plan=None, bundle=None):
        return self.forward(plan or self.fplan, *(self.bundle if bundle is None else bundle), "--cancel")

    def applied_text(self):
        claim = self.fplan["bundle"]
        return compact({"setup_id": PASSPORT_ID, "setup_definition_digest": None, "setup_version": "1.0.0",
                        "setup_version_passport_digest": None, "written_paths": sorted(FILES),
                        "bundle_format": claim["bundle_format"], "bundle_digest": claim["bundle_digest"],
                        "artifact_digest": claim["artifact_digest"], "component_refs": ["demo-skill"]})

    def test_prepare_records_stages_and_answers_the_same_again(self):
        user_files = self.target_files()
        # The member order of the plan file does not matter.
        reordered = dict(reversed(list(self.fplan.items())))
        self.assertEqual(self.prepare(reordered), answer_text("prepared", self.fplan, self.digest))

        control = self.control()
        context = ('{"written_fields":{},"ledger_before":{"parents":{".tolo-setup-system":' + pair(control) +
                   '},"file":null},"state_before":{"parents":{},"file":null},"applied":' + self.applied_text() + "}")
        self.assertEqual(self.operations(), [["op-1", self.digest, admission_text(self.fplan, self.digest), context,
                                              pair(self.control("transaction")), "prepared", 1, None]])
        skills = pair(os.path.join(self.target, "skills"))
        self.assertEqual(self.changes(), [
            ["op-1", 0, '{"path":"AGENTS.md","before":{"parents":{},"file":null},"after":' +
             compact(after(FILES["AGENTS.md"])) + "}", FILES["AGENTS.md"].hex().upper()],
            ["op-1", 1, '{"path":"prompts/review.md","before":{"parents":{},"file":null},"after":' +
             compact(after(FILES["prompts/review.md"])) + "}", FILES["prompts/review.md"].hex().upper()],
            ["op-1", 2, '{"path":"skills/demo/SKILL.md","before":{"parents":{"skills":' + skills +
             '},"file":null},"after":' + compact(after(FILES["skills/demo/SKILL.md"])) + "}",
             FILES["skills/demo/SKILL.md"].hex().upper()],
        ])
        self.assertEqual(self.transaction_state(), (umasked(0o777), []))
        self.assertEqual(self.journal(), (0o600, expected_journal(self.fplan, self.digest)))
        self.assertEqual(self.target_files(), user_files)

        # Again: the same answer, and nothing changes, not even an inode.
        whole = snapshot(self.target, skip_backups=True)
        inodes = {p: os.lstat(self.control(p)).st_ino for p in ("transaction", "journal.json")}
        self.assertEqual(self.prepare(), answer_text("prepared", self.fplan, self.digest))
        self.assertEqual(snapshot(self.target, skip_backups=True), whole)
        self.assertEqual({p: os.lstat(self.control(p)).st_ino for p in inodes}, inodes)
        self.assertEqual(self.rows("PRAGMA user_version"), [[2]])

    def test_prepare_over_recorded_files(self):
        # An earlier install on the backup path records two files; the forward
        # replace rewrites one, removes the other and keeps the user's text.
        first = make_bundle(self.tmp, {"AGENTS.md": b"# setup\n\n" + REGION.encode(), "prompts/old.md": b"old\n"},
                            name="first.zip")
        self.assertEqual(self.apply(self.plan("install", *first), *first)["state"], "verified")
        state = os.path.join(self.target, STATE_FILE)
        with open(state, "rb") as f:
            state_bytes = f.read()
        plan = forward_plan(self.target, "replace", self.bundle, operation_id="op-2")
        digest = plan_digest(plan)
        self.assertEqual(self.prepare(plan), answer_text("prepared", plan, digest))

        st = os.lstat(state)
        state_stamp = compact({"identity": json.loads(pair(state)), "digest": sha(state_bytes),
                               "length": len(state_bytes), "mode": st.st_mode & 0o777})
        context = self.operations()[0][3]
        self.assertIn('"state_before":{"parents":{},"file":' + state_stamp + "}", context)
        old = os.path.join(self.target, "prompts/old.md")
        old_stamp = compact({"identity": json.loads(pair(old)), "digest": sha(b"old\n"), "length": 4,
                             "mode": os.lstat(old).st_mode & 0o777})
        agents = os.path.join(self.target, "AGENTS.md")
        with open(agents, "rb") as f:
            agents_bytes = f.read()
        agents_stamp = compact({"identity": json.loads(pair(agents)), "digest": sha(agents_bytes),
                                "length": len(agents_bytes), "mode": os.lstat(agents).st_mode & 0o777})
        prompts = pair(os.path.join(self.target, "prompts"))
        self.assertEqual([row[1:3] for row in self.changes()], [
            [0, '{"path":"AGENTS.md","before":{"parents":{},"file":' + agents_stamp + '},"after":' +
             compact(after(FILES["AGENTS.md"], os.lstat(agents).st_mode & 0o644)) + "}"],
            [1, '{"path":"prompts/old.md","before":{"parents":{"prompts":' + prompts + '},"file":' + old_stamp +
             '},"after":null}'],
            [2, '{"path":"prompts/review.md","before":{"parents":{"prompts":' + prompts +
             '},"file":null},"after":' + compact(after(FILES["prompts/review.md"])) + "}"],
            [3, '{"path":"skills/demo/SKILL.md","before":{"parents":{"skills":' +
             pair(os.path.join(self.target, "skills")) + '},"file":null},"after":' +
             compact(after(FILES["skills/demo/SKILL.md"])) + "}"],
        ])
        self.assertEqual(self.changes()[1][3], None)

    def test_cancel_before_effects(self):
        self.prepare()
        user_files = self.target_files()
        stage = pair(self.control("transaction"))
        outcome = answer_text("cancelled", self.fplan, self.digest)
        self.assertEqual(self.cancel(), outcome)
        self.assertEqual(self.operations(), [["op-1", self.digest, admission_text(self.fplan, self.digest), "{}",
                                              stage, "completed", None, outcome]])
        self.assertEqual(self.changes(), [])
        self.assertIsNone(self.transaction_state())
        self.assertIsNone(self.journal())
        self.assertEqual(self.target_files(), user_files)

        # Cancelling again answers the same and writes nothing; the plan can
        # no longer be prepared.
        whole = snapshot(self.target, skip_backups=True)
        self.assertEqual(self.cancel(), outcome)
        self.assert_forward_refused(self.fplan, [*self.bundle, "--prepare"], "stale", CANCELLED)
        self.assertEqual(snapshot(self.target, skip_backups=True), whole)

    def test_operations_past_preparation(self):
        self.prepare()
        under_way = (FORWARD_CHANGED + "; forward operation op-1 may already have changed the target, so it can no "
                     "longer be cancelled: applying the same plan again finishes it")
        # Applying with a stage: preparation is refused, and so is cancelling.
        self.store_exec("UPDATE operations SET phase='applying'")
        self.assert_forward_refused(self.fplan, [*self.bundle, "--prepare"], "stale", MISMATCH)
        self.assert_forward_refused(self.fplan, [*self.bundle, "--cancel"], "recovery_required", under_way)
        # Admitted to apply but never staged: cancelled like a prepared one,
        # once nothing of a stage stands.
        self.store_exec("UPDATE operations SET stage=NULL")
        self.assert_forward_refused(self.fplan, [*self.bundle, "--cancel"], "recovery_required", under_way)
        shutil.rmtree(self.control("transaction"))
        os.unlink(self.control("journal.json"))
        outcome = answer_text("cancelled", self.fplan, self.digest)
        self.assertEqual(self.cancel(), outcome)
        self.assertEqual(self.operations()[0][3:], ["{}", None, "completed", None, outcome])
        # Completed by an apply: its stored answer is answered again, and
        # there is nothing to cancel.
        applied = compact({"state": "verified", "operation": "install"})
        self.store_exec(f"UPDATE operations SET outcome=CAST('{applied}' AS BLOB)")
        self.assertEqual(self.prepare(), applied)
        self.assert_forward_refused(self.fplan, [*self.bundle, "--cancel"], "recovery_required",
                                    FORWARD_CHANGED + "; forward operation op-1 has already finished, so there is "
                                    "nothing to cancel")
        self.assertEqual(self.prepare(), applied)

    def test_cancel_an_identifier_never_seen(self):
        # Another operation is prepared meanwhile; it is left alone.
        other = forward_plan(self.target, "install", self.bundle, operation_id="op-other")
        self.prepare(other)
        staging = (self.transaction_state(), self.journal())
        user_files = self.target_files()

        remove = forward_plan(self.target, "remove", operation_id="op-9")
        digest = plan_digest(remove)
        outcome = answer_text("cancelled", remove, digest)
        self.assertEqual(self.cancel(remove, bundle=[]), outcome)
        self.assertEqual(self.operations()[0], ["op-9", digest, admission_text(remove, digest), "{}", None,
                                                "completed", None, outcome])
        self.assertEqual(self.operations()[1][5:7], ["prepared", 1])
        self.assertEqual((self.transaction_state(), self.journal()), staging)
        self.assertEqual(self.target_files(), user_files)
        # The cancelled identifier is never admitted afterwards.
        self.assert_forward_refused(remove, ["--prepare"], "stale", CANCELLED)
        # Another plan under the cancelled identifier does not match its row.
        other_remove = forward_plan(self.target, "remove", operation_id="op-9", effects=["something else"])
        self.assert_forward_refused(other_remove, ["--prepare"], "recovery_required", FORWARD_CHANGED)
        self.assertEqual(len(self.operations()), 2)

    def test_a_prepared_operation_whose_files_changed(self):
        self.prepare()
        write(self.target, "prompts/review.md", "mine now\n")
        self.assert_forward_refused(self.fplan, [*self.bundle, "--prepare"], "recovery_required", FORWARD_CHANGED + (
            "; prompts/review.md has changed since forward operation op-1 was prepared; the same apply-operation "
            "without --prepare goes on from the file as it now stands, and with --cancel instead takes the operation "
            "back, as it has made no change yet"))
        self.assertEqual(self.operations()[0][5], "prepared")
        os.unlink(os.path.join(self.target, "prompts/review.md"))
        write(self.target, f"{CONTROL}/transaction/stray", "x")
        self.assert_forward_refused(self.fplan, [*self.bundle, "--prepare"], "recovery_required", FORWARD_CHANGED)
        os.unlink(self.control("transaction", "stray"))
        # Prepared, it has changed no file: the user's file does not stop its
        # cancellation, which leaves that file as it is.
        write(self.target, "prompts/review.md", "mine now\n")
        self.assertEqual(self.cancel(), answer_text("cancelled", self.fplan, self.digest))
        self.assertEqual(read(self.target, "prompts/review.md"), b"mine now\n")

    def test_unrecorded_bytes_and_contributions_are_refused(self):
        write(self.target, "prompts/review.md", "my review\n")
        self.assert_forward_refused(self.fplan, [*self.bundle, "--prepare"], "stale",
                                    "prompts/review.md already contains unrecorded bytes; explicit adoption is "
                                    "required; prompts/review.md is the user's: this provider did not record writing "
                                    "it, and a forward change keeps no backup to give it back from; the same "
                                    "plan-operation without --recovery-mode forward takes a backup that holds it, "
                                    f"then replaces it, and restore --target {self.target} gives it back")
        self.assertEqual(self.operations(), [])


class BoundPlanRefusalTest(ForwardTest):
    """Every difference between a forward plan and what this provider binds is
    refused before anything is opened or written."""

    def test_refusals(self):
        write(self.target, "notes.txt", "mine\n")
        bundle = make_bundle(self.tmp, FILES)
        other = make_bundle(self.tmp, {"prompts/other.md": b"other\n"}, name="other.zip")
        base = forward_plan(self.target, "install", bundle)

        def edited(**members):
            plan = dict(base)
            for key, value in members.items():
                if value is KeyError:
                    del plan[key]
                else:
                    plan[key] = value
            return plan

        stale = ("stale", MISMATCH)

        def differs(member):
            return ("stale", f"{MISMATCH}; the plan's {member} differs from this apply's")

        not_forward = ("stale", f"{MISMATCH}; the plan's recovery_mode is not forward")
        cases = [
            ("another release digest", base, bundle, differs("provider_release_digest"), "sha256:" + "8" * 64),
            ("another bundle claim", base, other, differs("bundle")),
            ("install without a bundle", base, [], differs("bundle")),
            ("remove with a bundle", edited(operation="remove", bundle=None), bundle, differs("bundle")),
            ("a permission profile", edited(permission_profile="default"), bundle, differs("permission_profile")),
            ("a backup reference", edited(backup_ref="slot-000000000001"), bundle, differs("backup_ref")),
            ("a restore digest", edited(restore_target_digest="sha256:" + "0" * 64), bundle,
             differs("restore_target_digest")),
            ("a native capture, even null", edited(native_capture=None), bundle, stale),
            ("an unknown member", edited(comment="hi"), bundle, stale),
            ("scope global", edited(target_scope="global"), bundle, stale),
            ("scope project, not declared", edited(target_scope="project"), bundle, stale),
            ("no effects", edited(effects=[]), bundle, stale),
            ("recovery mode null", edited(recovery_mode=None), bundle, not_forward),
            ("recovery mode backup", edited(recovery_mode="backup"), bundle, not_forward),
            ("another target", edited(canonical_target=self.tmp), bundle, differs("canonical_target")),
            ("another platform", edited(platform={"os": "linux", "arch": "arm64"}), bundle, differs("platform")),
            ("a backup operation", edited(operation="backup", bundle=None), [], stale),
            ("an expiry of another shape", edited(expires_at="2030-01-01T00:00:00Z"), bundle, stale),
            ("no operation", edited(operation=KeyError), bundle,
             ("provider_unavailable", "the plan artifact has no operation")),
            ("an unknown operation", edited(operation="frobnicate"), bundle,
             ("unsupported_operation", '"frobnicate" is not an operation this protocol defines')),
            ("no operation identifier", edited(operation_id=KeyError), bundle,
             ("provider_unavailable", "the plan artifact has no operation_id")),
            ("no expected target digest", edited(expected_target_digest=KeyError), bundle,
             ("provider_unavailable", "the plan artifact has no expected_target_digest")),
        ]
        before = snapshot(self.target)
        for name, plan, extra, (reason, detail), *release in cases:
            for switch in ("--prepare", "--cancel"):
                with self.subTest(name, switch=switch):
                    self.assert_forward_refused(plan, [*extra, switch], reason, detail, *release)
                    self.assertEqual(snapshot(self.target), before)
        # An expired plan passes the check itself: its cancellation is recorded.
        expired = edited(expires_at="2001-01-01T00:00:00.000Z")
        self.assertEqual(json.loads(self.forward(expired, *bundle, "--cancel"))["state"], "cancelled")


if __name__ == "__main__":
    import unittest

    unittest.main()
