"""A forward install or remove killed once its first change had landed, and
its journal and transaction directory then deleted by hand: planning and
the cancellation refuse, changing nothing, and name the same apply, which
finishes the operation from the files as they stand, each holding its old
bytes or the operation's, whole. A file the user edited after the
operation wrote it is kept as theirs, or named with a way out that,
followed as written, finishes the operation with the user's bytes exact."""

import json
import os
import shutil
import unittest

from apply_support import EXPIRES, RELEASE, STATE_FILE, read, snapshot, write
from crash_support import killed_run
from forward_crash_support import FILES, KILL_AT, MAX_KILLS, SETTINGS, ForwardApplyCrashTest
from forward_edit_crash_test import ADDED_VALUE, EDITED, FINISHED, WHOLE
from forward_support import FORWARD_CHANGED, contribution_bundle
from support import run

# What meets the operation once its journal is gone, after the fixed text.
UNFINISHED = ("; forward operation {op} has not finished, and a target has one forward operation at a time: "
              "applying its plan again finishes it")
UNDER_WAY = ("; forward operation {op} may already have changed the target, so it can no longer be cancelled: "
             "applying the same plan again finishes it")
# A file the operation removes whole that the user made again after it did.
REMADE = ("forward configuration request, content or physical target changed; recovery requires the original "
          "request; {path} has changed since forward operation op-2 began, and the operation removes it, so "
          "finishing it now would drop those bytes with no backup to give them back from; once the user has moved "
          "{path} out of the target, keeping its bytes, applying the same plan again finishes the operation")
# The user's value under the key the install wrote, which it neither takes
# out nor writes over.
USERS_MODEL = ("stale", ADDED_VALUE.format(path="settings.json", key="model", cancel=""))
REVIEW = "prompts/review.md"
# A file of the user's that the install contributes a key to, after
# settings.json, so that a kill at a rename can stop the install or the
# remove with settings.json changed and a file still to change.
EDITOR = b'# mine\nfont = "mono"\n'
LATER = {"themes/editor.toml": b'[agent]\nname = "a"\n'}


def files_only(entries):
    """The target's files, the provider state file left out."""
    return {k: v for k, v in entries.items() if v[0] == "file" and k != STATE_FILE}


class ForwardLostJournalTest(ForwardApplyCrashTest):
    def setUp(self):
        super().setUp()
        write(self.target, "themes/editor.toml", EDITOR)
        self.bundle = contribution_bundle(self.tmp, {**FILES, **LATER},
                                          {"settings.json": ("json/1", "model", SETTINGS),
                                           "themes/editor.toml": ("toml/1", "agent", EDITOR)}, name="later.zip")

    def edit_settings(self):
        """The user's theme changed by an editor that writes a new file."""
        write(self.tmp, "settings.json.new", read(self.target, "settings.json").replace(b'"dark"', b'"light"'))
        os.rename(os.path.join(self.tmp, "settings.json.new"), os.path.join(self.target, "settings.json"))

    def remake_review(self):
        write(self.target, REVIEW, b"mine again\n")

    def set_users_model(self):
        """The user's own value under the key the install wrote."""
        write(self.target, "settings.json", read(self.target, "settings.json").replace(b'"m"', b'"mine"'))

    def edit_review(self):
        write(self.target, REVIEW, read(self.target, REVIEW) + b"- mine\n")

    def killed_after_a_change_landed(self, args, operation_id, image, before, after, landed_first):
        """`args` killed at the first rename after which `landed_first` holds
        the operation's bytes while another file it changes still holds its
        old ones, the operation applying."""
        changing = [p for p in set(before) | set(after) if before.get(p) != after.get(p)]
        for when in range(1, MAX_KILLS):
            self.put_back(image)
            self.assertNotEqual(killed_run(args, KILL_AT["rename"], when).returncode, 0,
                                "the operation completed before a change of it landed alone")
            now = files_only(self.target_files())
            pending = [p for p in changing if now.get(p) == before.get(p)]
            if now.get(landed_first) == after.get(landed_first) and pending:
                phase = self.rows(f"SELECT phase FROM operations WHERE id='{operation_id}'")
                self.assertEqual(phase, [["applying"]])
                return
        self.fail(f"no kill left {landed_first} changed alone")

    def killed_while_finishing(self, args, operation_id, image):
        """`args` killed at the first rename after which every file it
        changes holds its bytes, the operation finishing: putting its own
        records in place."""
        for when in range(1, MAX_KILLS):
            self.put_back(image)
            self.assertNotEqual(killed_run(args, KILL_AT["rename"], when).returncode, 0,
                                "the operation completed before it was finishing")
            if self.rows(f"SELECT phase FROM operations WHERE id='{operation_id}'") == [["finishing"]]:
                return
        self.fail("no kill stopped the operation finishing")

    def journal_and_transaction_deleted(self, args, operation_id):
        """The two deleted by hand; then planning and the cancellation are
        refused whole and recovery answers, each naming the same apply, and
        none changes anything."""
        os.remove(self.control("journal.json"))
        shutil.rmtree(self.control("transaction"))
        unchanged = snapshot(self.target, skip_backups=True)
        planned = run("plan-operation", "--target", self.target, "--json", "--operation", "remove", "--recovery-mode",
                      "forward", "--provider-release-digest", RELEASE, "--operation-id", "op-next", "--expires-at",
                      EXPIRES)
        cancelled = run(*args, "--cancel")
        for refused, detail in ((planned, UNFINISHED), (cancelled, UNDER_WAY)):
            self.assertEqual((refused.code, refused.err), (0, ""))
            self.assertEqual(json.loads(refused.out), {"state": "refused", "rejected": True,
                                                       "reason": "recovery_required",
                                                       "detail": FORWARD_CHANGED + detail.format(op=operation_id)})
        # Recovery has nothing of its own to do, and names the same apply.
        recovered = self.recover()
        self.assertEqual(recovered["detail"], f"no journal is published; there is nothing to resolve; forward "
                         f"operation {operation_id} has not finished: applying its plan again finishes it")
        self.assertEqual(snapshot(self.target, skip_backups=True), unchanged)

    def assert_status_clean(self, answer):
        status = json.loads(run("status", "--target", self.target, "--json").out)
        self.assertEqual((status["provider_state"]["recorded_identity"], status["provider_state"]["drift_state"]),
                         (answer["target_identity_digest"], "clean"), status)

    def forward_remove(self, operation_id):
        self.assertEqual(self.apply(self.plan("remove", "--recovery-mode", "forward", operation_id=operation_id))[
            "state"], "verified")

    def refused_then_applied(self, args, path, refusal):
        """The refusal (reason, detail) naming `path`, changing nothing; then
        its way out as written: the user's bytes moved out of the target, or
        the user's value taken out of it, then the same apply."""
        users = read(self.target, path)
        unchanged = snapshot(self.target, skip_backups=True)
        refused = run(*args)
        reason, detail = refusal
        self.assertEqual(json.loads(refused.out), {"state": "refused", "rejected": True, "reason": reason,
                                                   "detail": detail.format(path=path)})
        self.assertEqual(snapshot(self.target, skip_backups=True), unchanged)
        kept = os.path.join(self.tmp, "kept-" + os.path.basename(path))
        if refusal == USERS_MODEL:
            # The key taken out, its value kept elsewhere by the user.
            write(self.tmp, kept, users)
            write(self.target, path, SETTINGS)
        else:
            os.rename(os.path.join(self.target, path), kept)
        answer = json.loads(run(*args).out)
        self.assertEqual(answer["state"], "verified", answer)
        self.assertEqual(read(self.tmp, kept), users)
        return answer

    def test_install_and_remove_finished_after_the_journal_was_deleted(self):
        fresh = self.take_image("fresh")
        fresh_files = files_only(self.target_files())
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        install_args = self.apply_args(install, *self.bundle, name="install.json")
        complete = run(*install_args)
        self.assertEqual((complete.code, complete.err), (0, ""))
        installed_answer, installed_outcome = complete.out, self.outcome()
        installed_files = files_only(self.target_files())
        installed = self.take_image("installed")
        removal = self.plan("remove", "--recovery-mode", "forward", operation_id="op-2")
        remove_args = self.apply_args(removal, name="remove.json")
        complete = run(*remove_args)
        self.assertEqual((complete.code, complete.err), (0, ""))
        removed_answer, removed_outcome = complete.out, self.outcome()
        removed_files = files_only(self.target_files())
        # The remove gives every file of the user's back exactly.
        self.assertEqual({k: v for k, v in removed_files.items() if k in fresh_files}, fresh_files)
        users_theme = {**removed_files, "settings.json": ("file", fresh_files["settings.json"][1], EDITED)}

        def as_uninterrupted(answer, printed, outcome):
            # Its answer, rows, control files and target.
            self.assertEqual(answer, json.loads(printed))
            self.assertEqual(self.outcome(), outcome)
            self.assert_status_clean(answer)

        def install_untouched(answer):
            # As the uninterrupted run; a forward remove then gives the user's
            # bytes back.
            as_uninterrupted(answer, installed_answer, installed_outcome)
            self.forward_remove("op-3")
            self.assertEqual(files_only(self.target_files()), removed_files)

        def install_over_the_users_theme(answer):
            # The user's bytes kept, the key merged in; the remove gives them back.
            self.assertEqual(read(self.target, "settings.json"), FINISHED)
            self.assert_status_clean(answer)
            self.forward_remove("op-3")
            self.assertEqual(files_only(self.target_files()), users_theme)

        def install_after_the_users_key_was_taken_out(answer):
            # The key merged into what the user left; the remove gives that back.
            self.assertEqual(read(self.target, "settings.json"), installed_files["settings.json"][2])
            self.assert_status_clean(answer)
            self.forward_remove("op-3")
            self.assertEqual(files_only(self.target_files()), removed_files)

        def install_over_the_users_moved_review(answer):
            # The operation's file where the user's stood.
            self.assertEqual(read(self.target, REVIEW), FILES[REVIEW])
            self.assert_status_clean(answer)

        def removed_untouched(answer):
            as_uninterrupted(answer, removed_answer, removed_outcome)

        def removed_with_the_users_bytes(answer):
            self.assertEqual(files_only(self.target_files()), removed_files)
            self.assert_status_clean(answer)

        def removed_beside_the_users_theme(answer):
            self.assertEqual(files_only(self.target_files()), users_theme)
            self.assert_status_clean(answer)

        install_run = ("op-1", fresh, install_args, fresh_files, installed_files)
        remove_run = ("op-2", installed, remove_args, installed_files, removed_files)
        # name, the run (its operation, the image it starts from, its apply, the target before and after it),
        # the file that must have landed (None: every file, the operation finishing), the user's change of it
        # after the deletion, the refusal that change meets (None: the same apply finishes), the check of the
        # answer that finishes
        rows = [("install", install_run, "AGENTS.md", None, None, install_untouched),
                ("install, killed finishing", install_run, None, None, None, install_untouched),
                ("remove, killed finishing", remove_run, None, None, None, removed_untouched),
                ("install, settings.json edited", install_run, "settings.json", self.edit_settings, None,
                 install_over_the_users_theme),
                ("install, the user's value under the key it wrote", install_run, "settings.json",
                 self.set_users_model, USERS_MODEL, install_after_the_users_key_was_taken_out),
                ("install, a file it writes whole edited", install_run, REVIEW, self.edit_review,
                 ("recovery_required", WHOLE),
                 install_over_the_users_moved_review),
                ("remove", remove_run, "AGENTS.md", None, None, removed_untouched),
                ("remove, settings.json edited", remove_run, "settings.json", self.edit_settings, None,
                 removed_beside_the_users_theme),
                ("remove, a file it removes made again", remove_run, REVIEW, self.remake_review,
                 ("recovery_required", REMADE),
                 removed_with_the_users_bytes)]
        for name, (operation_id, image, args, before, after), landed, change, refusal, check in rows:
            with self.subTest(name):
                if landed:
                    self.killed_after_a_change_landed(args, operation_id, image, before, after, landed)
                else:
                    self.killed_while_finishing(args, operation_id, image)
                self.journal_and_transaction_deleted(args, operation_id)
                if change:
                    change()
                if refusal:
                    answer = self.refused_then_applied(args, landed, refusal)
                else:
                    again = run(*args)
                    self.assertEqual((again.code, again.err), (0, ""))
                    answer = json.loads(again.out)
                    self.assertEqual(answer["state"], "verified", answer)
                check(answer)
                self.assertFalse(os.path.lexists(self.control("journal.json")))
                self.assertFalse(os.path.lexists(self.control("transaction")))

if __name__ == "__main__":
    unittest.main()
