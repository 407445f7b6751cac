"""A forward install killed at each fsync, then the user changing their own
key with an editor that writes a new file: the same apply finishes the
operation over the file as it now stands, and a forward remove then gives
the user's bytes back exactly."""

import contextlib
import json
import os
import re
import sqlite3
import unittest

from apply_support import make_bundle, read, write
from crash_support import killed_run
from forward_crash_support import FILES, KILL_AT, MAX_KILLS, ForwardApplyCrashTest, kill_point, side_by_side
from forward_support import FORWARD_CHANGED, MISMATCH, UNREADABLE, contribution_bundle
from support import run

EDITED = b'{\n  "theme": "light"\n}\n'
FINISHED = b'{\n  "theme": "light",\n  "model": {"name": "m"}\n}\n'
SETTINGS = b'{\n  "theme": "dark"\n}\n'
FINISHED_UNEDITED = b'{\n  "theme": "dark",\n  "model": {"name": "m"}\n}\n'

WHOLE = ("forward configuration request, content or physical target changed; recovery requires the original request; "
         "{path} has changed since forward operation op-1 began, and the operation writes the whole of it, so "
         "finishing it now would drop those bytes with no backup to give them back from; once the user has moved "
         "{path} out of the target, keeping its bytes, applying the same plan again finishes the operation, writing "
         "the operation's file in its place")

# A value of the user's under a key the provider owns, or under the key an
# install adds, met by a change made afresh under the unfinished op-1: the
# fresh plan's refusal, with the way out that works while op-1 stands.
WHILE_UNFINISHED = ("no effect was made; forward operation op-1 has not finished, so the backup path, which would take "
                    "a backup of {path} first, cannot take this change; once the user has taken the key {key} out of "
                    "{path}, keeping its value, applying the same plan again finishes the operation{cancel}")
USERS_VALUE = (MISMATCH + "; {path} no longer holds what this provider recorded writing under the key {key}: the "
               "value there now is the user's, and a forward change, which keeps no backup to give it back from, "
               "would {verb}; " + WHILE_UNFINISHED)
ADDED_VALUE = ("{path} already contains unrecorded bytes; explicit adoption is required; {path} already holds {key}, "
               "which this provider did not record contributing: its value there is neither what {path} held when "
               "forward operation op-1 began nor what that operation writes there, so it is the user's, and a "
               "forward change keeps no backup to give its value back from; " + WHILE_UNFINISHED)
CANCELLABLE = (", or its apply-operation with --cancel added cancels it, as it has made no change yet, leaving "
               "{path} as it stands")
# Hosts of a contribution: parser, key, the user's bytes before any
# contribution, the bundle's document for a value, a pattern of the key's
# member in the host (its value the first group), and the user's own member.
HOSTS = {
    "settings.json": ("json/1", "model", SETTINGS, b'{"model": {"name": "%s"}}\n', rb'"model": ?\{"name": ?"(\w+)"\}',
                      b'"model": {"name": "mine"}'),
    "extensions/agent.jsonc": ("json/1", "model", b'{\n  // mine\n  "theme": "dark",\n}\n',
                               b'{"model": {"name": "%s"}}\n', rb'"model": ?\{"name": ?"(\w+)"\}',
                               b'"model": {"name": "mine"}'),
    "themes/editor.toml": ("toml/1", "agent", b'# mine\nfont = "mono"\n\n[colors]\nbg = "black"\n\n',
                           b'[agent]\nname = "%s"\n', rb'\[agent\]\nname = "(\w+)"\n', b'[agent]\nname = "mine"\n'),
}


class ForwardEditCrashTest(ForwardApplyCrashTest):
    def changed_then_applied(self, change, args):
        """The user's change, then the same apply: its JSON answer."""
        change()
        again = run(*args)
        self.assertEqual((again.code, again.err), (0, ""))
        return json.loads(again.out)

    def edit_like_sed(self):
        """The user's theme changed the way `sed -i` changes it: a new file
        renamed over the old one."""
        path = os.path.join(self.target, "settings.json")
        write(self.tmp, "settings.json.new", read(self.target, "settings.json").replace(b'"dark"', b'"light"'))
        os.rename(os.path.join(self.tmp, "settings.json.new"), path)

    def phase_before_the_edit(self):
        """op-1's phase as the killed run left it, or None; opening the store
        rolls back what the kill left half written, as the program's own open
        does."""
        database = self.control("forward", "records.sqlite3")
        if not os.path.exists(database):
            return None
        try:
            with contextlib.closing(sqlite3.connect(database)) as store:
                rows = store.execute("SELECT phase FROM operations WHERE id='op-1'").fetchall()
        except sqlite3.Error:
            return None
        return rows[0][0] if rows else None

    def test_killed_install_then_an_edit_of_the_users_key(self):
        """A kill at each fsync, then the user edits settings.json or deletes
        it. The same apply (or, killed before the operation was recorded, the
        plan made again as its refusal names) finishes: over the edited file
        with model merged in, or, deleted, with settings.json made again as a
        new plan would, unless the operation had written its files before the
        deletion. Status then reads the user's own bytes as no drift unless the
        operation had completed before the change or the change took the
        operation's key away, and a forward remove gives the user's edited
        bytes back."""
        image = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        path = os.path.join(self.target, "settings.json")
        declared = FILES["settings.json"].rstrip(b"\n")
        # name, the change, the user's bytes after it, settings.json finished, whether the change leaves a
        # file its owner may not read (its bytes and identity unchanged)
        rows = [("edited like sed", self.edit_like_sed, EDITED, FINISHED, False),
                ("deleted", lambda: os.unlink(path), None, declared, False),
                ("made unreadable", lambda: os.chmod(path, 0o200), SETTINGS, FINISHED_UNEDITED, True)]
        for name, change, user, finished, unreadable in rows:
            finished_over_edit = 0
            for when in range(1, MAX_KILLS):
                with self.subTest(name, when=when):
                    self.put_back(image)
                    killed = killed_run(args, KILL_AT["fsync"], when)
                    if killed.returncode == 0:
                        self.assertGreater(when, 1, "no fsync was met")
                        break
                    phase = self.phase_before_the_edit()
                    before = self.target_files()
                    answer = self.changed_then_applied(change, args)
                    if unreadable:
                        if phase != "completed":
                            # The refusal names the file and gives the way out;
                            # nothing was changed.
                            self.assertEqual(answer, {"state": "refused", "rejected": True,
                                                      "reason": "recovery_required", "detail": FORWARD_CHANGED +
                                                      UNREADABLE.format(path=os.path.realpath(path),
                                                                        again="apply the same plan again")})
                            self.assertEqual(self.target_files(), {**before, "settings.json": (
                                before["settings.json"][0], 0o200, *before["settings.json"][2:])})
                        os.chmod(path, 0o200 | 0o400)
                        if phase != "completed":
                            answer = json.loads(run(*args).out)
                    if answer["state"] == "refused":
                        # Killed before the operation was recorded: nothing was
                        # changed, and the plan made against the old bytes is stale.
                        self.assertEqual(answer["reason"], "stale", answer)
                        self.assertEqual(read(self.target, "settings.json") if user else os.path.lexists(path),
                                         user or False)
                        self.assertIn("plan again with a bundle whose contribution is planned against settings.json "
                                      "as it stands", answer["detail"])
                        bundle = contribution_bundle(self.tmp, FILES, {"settings.json": ("json/1", "model", user)},
                                                     name=f"again-{when}.zip")
                        planned = self.plan("install", "--recovery-mode", "forward", *bundle,
                                            operation_id=f"again-{when}")
                        answer = self.apply(planned, *bundle)
                    else:
                        finished_over_edit += 1
                    self.assertEqual(answer["state"], "verified", answer)
                    written_before = phase in ("finishing", "completed")
                    if user is None and written_before:
                        self.assertFalse(os.path.lexists(path))
                    else:
                        self.assertEqual(read(self.target, "settings.json"), finished)
                    # Drift only where the change came after the operation
                    # completed or took away the key the operation wrote.
                    drift = not unreadable and (phase == "completed" or (user is None and written_before))
                    status = json.loads(run("status", "--target", self.target, "--json").out)
                    self.assertEqual((status["provider_state"]["recorded_identity"],
                                      status["provider_state"]["drift_state"]),
                                     (answer["target_identity_digest"], "local_drift" if drift else "clean"), status)
                    if user:
                        removal = self.plan("remove", "--recovery-mode", "forward", operation_id=f"remove-{when}")
                        self.assertEqual(self.apply(removal)["state"], "verified")
                        self.assertEqual(read(self.target, "settings.json"), user)
            else:
                self.fail("the apply never completed under fsync kills")
            self.assertGreater(finished_over_edit, 0, name)

    def test_killed_change_then_the_users_value_under_a_key_it_changes(self):
        """A forward change killed at each fsync, then the user sets their own
        value (with an editor that writes a new file) under a key the change
        takes out or writes over, in a JSON, JSONC or TOML host: a key the
        provider owns, or the key an install adds, whose value may already
        be the install's. The same apply never takes that value out or
        writes over it. Under the unfinished operation it is refused as a
        fresh plan refuses it, changing nothing, with the way out that works
        then, followed to the end: the operation cancelled where it has made
        no change, the user's bytes left exact; else the key taken out by
        the user, and the same plan finishing over the rest of the user's
        bytes, which a forward remove then leaves exact. Once the operation
        is finishing or completed, the user's edit stands."""

        def bundle_for(lane, host, value, name):
            parser, key, _, document, _, _ = HOSTS[host]
            files = {**{path: data for path, data in FILES.items() if path != "settings.json"},
                     host: document % value.encode()}
            return contribution_bundle(lane.tmp, files, {host: (parser, key, read(lane.target, host))}, name=name)

        def forward_install(lane, host):
            bundle = bundle_for(lane, host, "m", "install.zip")
            lane.assertEqual(lane.apply(lane.plan("install", "--recovery-mode", "forward", *bundle,
                                                  operation_id="install-0"), *bundle)["state"], "verified")

        def backup_install(lane, host):
            # The backup path writes theme over the user's "dark", keeping it
            # for a remove to give back.
            write(lane.target, host, b'{"theme":"dark","fontSize":12}')
            bundle = make_bundle(lane.tmp, {host: b'{"theme": "light", "model": "m"}'}, name="backup.zip")
            lane.assertEqual(lane.apply(lane.plan("install", *bundle, operation_id="install-0"), *bundle)["state"],
                             "verified")

        theme = ("json/1", "theme", None, None, rb'"theme": ?"(\w+)"', b'"theme": "solarized"')
        # name, the host and how its key is read (HOSTS), what stands before the operation, the operation
        # and the value its bundle contributes, what the refusal says the change would do ("adds": the key is
        # the operation's own), what a remove gives back
        rows = [("forward remove", "settings.json", HOSTS["settings.json"], forward_install, "remove", None,
                 "take it out", {}),
                ("forward replace", "settings.json", HOSTS["settings.json"], forward_install, "replace", "other",
                 "write over it", {}),
                ("forward remove giving the backup path's earlier value back", "settings.json", theme, backup_install,
                 "remove", None, "write over it", {"theme": "dark"}),
                ("forward replace of a JSONC host", "extensions/agent.jsonc", HOSTS["extensions/agent.jsonc"],
                 forward_install, "replace", "other", "write over it", {}),
                ("forward remove of a TOML host", "themes/editor.toml", HOSTS["themes/editor.toml"], forward_install,
                 "remove", None, "take it out", {})]
        rows += [(f"forward install adding its key to {host}", host, HOSTS[host], None, "install", "m", "adds", {})
                 for host in HOSTS]

        def loop(lane, row, failures):
            _, host, (parser, key, _, _, pattern, mine), install, operation, value, verb, given_back = row
            write(lane.target, host, HOSTS[host][2])
            if install:
                install(lane, host)
            bundle = bundle_for(lane, host, value, f"{operation}.zip") if value else ()
            image = lane.take_image("start")
            args = lane.apply_args(lane.plan(operation, "--recovery-mode", "forward", *bundle), *bundle,
                                   name=f"{operation}.json")
            path = os.path.join(lane.target, host)
            ways = set()
            for when in range(1, MAX_KILLS):
                with kill_point(failures, when):
                    lane.put_back(image)
                    if killed_run(args, KILL_AT["fsync"], when).returncode == 0:
                        lane.assertGreater(when, 1, "no fsync was met")
                        break
                    phase = lane.phase_before_the_edit()
                    text = read(lane.target, host) if os.path.exists(path) else None
                    found = re.search(pattern, text) if text is not None else None
                    if text is None or not found and verb != "adds":
                        continue
                    # The user's value set under the key, in place of the
                    # value there or, where there is none, added; by an
                    # editor that writes a new file.
                    if found:
                        edited = text[:found.start()] + mine + text[found.end():]
                    else:
                        edited = text + mine if parser == "toml/1" else text.replace(b"{", b"{" + mine + b",", 1)
                    write(lane.tmp, "edited.new", edited)
                    os.rename(os.path.join(lane.tmp, "edited.new"), path)
                    before = lane.target_files()
                    answer = json.loads(run(*args).out)
                    if phase is None:
                        # Not recorded yet: the plan, bound to the old bytes,
                        # is refused, and nothing changed.
                        lane.assertEqual(answer["reason"], "stale", answer)
                        lane.assertEqual(lane.target_files(), before)
                        continue
                    if phase in ("finishing", "completed"):
                        # Every change made before the edit: it stands.
                        lane.assertEqual(answer["state"], "verified", answer)
                        lane.assertEqual(read(lane.target, host), edited)
                        continue
                    staged = lane.rows("SELECT stage IS NOT NULL FROM operations WHERE id='op-1'") != [[0]]
                    cancellable = not staged and not os.path.lexists(lane.control("journal.json")) and \
                        not os.path.lexists(lane.control("transaction"))
                    detail = (ADDED_VALUE if verb == "adds" else USERS_VALUE).format(
                        path=host, key=key, verb=verb, cancel=CANCELLABLE.format(path=host) if cancellable else "")
                    lane.assertEqual(answer, {"state": "refused", "rejected": True, "reason": "stale",
                                              "detail": detail})
                    lane.assertEqual(lane.target_files(), before)
                    if cancellable:
                        cancelled = json.loads(run(*args, "--cancel").out)
                        lane.assertEqual(cancelled["state"], "cancelled", cancelled)
                        lane.assertEqual(read(lane.target, host), edited)
                        ways.add("cancelled")
                        continue
                    # The user keeps the value elsewhere and takes the key
                    # out, with the comma that parts it from a neighbour,
                    # then applies the same plan.
                    for member in (rb',\s*' + pattern, pattern + rb',\s*', pattern):
                        if found := re.search(member, edited):
                            break
                    left = edited[:found.start()] + edited[found.end():]
                    write(lane.target, host, left)
                    answer = json.loads(run(*args).out)
                    lane.assertEqual(answer["state"], "verified", answer)
                    ways.add("key taken out")
                    finished = read(lane.target, host)
                    if value:
                        # The operation's value put in; a remove takes it out.
                        lane.assertEqual(re.search(pattern, finished).group(1), value.encode())
                        removal = lane.plan("remove", "--recovery-mode", "forward", operation_id=f"remove-{when}")
                        lane.assertEqual(lane.apply(removal)["state"], "verified")
                        finished = read(lane.target, host)
                    # The user's bytes exact, with the value the backup path
                    # kept of the user's given back where there is one.
                    if given_back:
                        left = json.dumps({**{k: v for k, v in json.loads(left).items() if k != "model"},
                                           **given_back}, separators=(",", ":")).encode()
                    lane.assertEqual(finished, left)
            else:
                failures.append("the apply never completed under fsync kills")
            if {"cancelled", "key taken out"} - ways:
                failures.append(f"ways out followed: {sorted(ways)}")

        side_by_side(self, rows, loop)

    def test_killed_install_then_a_typo_in_the_users_file(self):
        """Killed once applying, then the user's settings.json left with a
        typo: the same apply names where the file stops parsing and that,
        once it is mended, the same plan applies again, which then finishes
        over the mended file."""
        image = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        self.killed_where(args, image, "fsync", lambda active: active == [["op-1", "applying", "0"]])
        write(self.target, "settings.json", b'{\n  "theme": "light"\n  "size": 2\n}\n')
        refused = json.loads(run(*args).out)
        self.assertEqual(refused["state"], "refused", refused)
        self.assertTrue(refused["detail"].endswith(
            "settings.json does not parse as JSON: expected `,` or `}` at line 3 column 3, so the contribution "
            "cannot be merged into it; no effect was made; once the file is mended, apply the same plan again"),
            refused["detail"])
        write(self.target, "settings.json", EDITED)
        self.assertEqual(json.loads(run(*args).out)["state"], "verified")
        self.assertEqual(read(self.target, "settings.json"), FINISHED)

    def test_killed_install_then_an_edit_of_a_file_it_writes_whole(self):
        """The user edits prompts/review.md, which the interrupted install
        writes whole: the same apply is refused naming the file and the way
        out, which, followed as written, finishes the operation with the
        user's bytes kept outside the target."""
        image = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        prompt = os.path.join(self.target, "prompts", "review.md")
        refused = 0
        for when in range(1, MAX_KILLS):
            with self.subTest(when=when):
                self.put_back(image)
                killed = killed_run(args, KILL_AT["fsync"], when)
                if killed.returncode == 0:
                    break
                if not os.path.exists(prompt):
                    continue
                user = read(self.target, "prompts/review.md") + b"- mine\n"
                write(self.target, "prompts/review.md", user)
                answer = json.loads(run(*args).out)
                if answer["state"] == "refused":
                    refused += 1
                    self.assertEqual(answer, {"state": "refused", "rejected": True, "reason": "recovery_required",
                                              "detail": WHOLE.format(path="prompts/review.md", target=self.target)})
                    self.assertEqual(read(self.target, "prompts/review.md"), user)
                    kept = os.path.join(self.tmp, f"review-{when}.md")
                    os.rename(prompt, kept)
                    answer = json.loads(run(*args).out)
                    self.assertEqual(read(self.tmp, kept), user)
                    self.assertEqual(read(self.target, "prompts/review.md"), FILES["prompts/review.md"])
                else:
                    # Every file written before the kill (the operation
                    # finishing or completed): the edit, made after, stands,
                    # and is not taken for what the provider wrote.
                    self.assertEqual(read(self.target, "prompts/review.md"), user)
                    status = json.loads(run("status", "--target", self.target, "--json").out)
                    self.assertEqual(status["provider_state"]["drift_state"], "local_drift", status)
                self.assertEqual(answer["state"], "verified", answer)
        else:
            self.fail("the apply never completed under fsync kills")
        self.assertGreater(refused, 0)

    def test_killed_remove_then_an_edit_of_a_file_it_gives_values_back_to(self):
        """The backup path wrote theme over the user's "dark" and keeps it to
        give back; a forward remove killed at each fsync, then the user edits
        settings.json or deletes it: the same apply (or, killed before the
        operation was recorded, the remove planned again as its refusal
        names) finishes, "dark" given back beside the user's edit byte for
        byte as the backup-path remove gives it, a deleted file left deleted;
        a file it removes whole that the user deleted has nothing left to
        remove."""
        user = b'{"theme":"dark","fontSize":12}'
        write(self.target, "settings.json", user)
        bundle = make_bundle(self.tmp, {"settings.json": b'{"theme": "light", "model": "m"}',
                                        "prompts/review.md": b"review\n"}, name="backup.zip")
        self.assertEqual(self.apply(self.plan("install", *bundle, operation_id="backup-1"), *bundle)["state"],
                         "verified")
        image = self.take_image("before-remove")
        removal = self.plan("remove", "--recovery-mode", "forward")
        args = self.apply_args(removal, name="remove.json")
        path = os.path.join(self.target, "settings.json")

        def edit():
            write(self.tmp, "settings.json.new", read(self.target, "settings.json").replace(b'12', b'14'))
            os.rename(os.path.join(self.tmp, "settings.json.new"), path)

        review = os.path.join(self.target, "prompts", "review.md")
        rows = [("edited", edit, b'{"theme":"dark","fontSize":14}'), ("deleted", lambda: os.unlink(path), None),
                ("removed-whole-deleted", lambda: os.path.lexists(review) and os.unlink(review), user)]
        for name, change, end in rows:
            resumed = 0
            for when in range(1, MAX_KILLS):
                with self.subTest(name, when=when):
                    self.put_back(image)
                    if killed_run(args, KILL_AT["fsync"], when).returncode == 0:
                        break
                    if not os.path.exists(path):
                        continue
                    answer = self.changed_then_applied(change, args)
                    if answer["state"] == "refused":
                        self.assertEqual(answer["reason"], "stale", answer)
                        answer = self.apply(self.plan("remove", "--recovery-mode", "forward",
                                                      operation_id=f"again-{name}-{when}"))
                    else:
                        resumed += 1
                    self.assertEqual(answer["state"], "verified", answer)
                    if end is None:
                        self.assertFalse(os.path.lexists(path))
                    else:
                        self.assertEqual(read(self.target, "settings.json"), end)
                    self.assertFalse(os.path.lexists(review))
            else:
                self.fail("the remove never completed under fsync kills")
            self.assertGreater(resumed, 0, name)

    def test_an_unstaged_operation_after_an_edit_is_finished_or_cancelled(self):
        """Killed once admitted and before it is staged, or prepared, the
        install has changed nothing; after the user's edit, both ways out its answers
        name work: the same plan finishes it over the edited file, and its
        cancellation leaves the user's bytes exactly."""
        image = self.take_image("before-install")
        install = self.plan("install", "--recovery-mode", "forward", *self.bundle)
        args = self.apply_args(install, *self.bundle, name="install.json")
        rows = [(stop, way_out) for stop in ("killed before its stage", "prepared")
                for way_out in (("the same plan", (), "verified", FINISHED),
                                ("its cancellation", ("--cancel",), "cancelled", EDITED))]
        for stop, (way_out, extra, state, settings) in rows:
            with self.subTest(stop, way_out=way_out):
                if stop == "prepared":
                    self.put_back(image)
                    prepared = run(*args, "--prepare")
                    self.assertEqual(json.loads(prepared.out)["state"], "prepared", prepared.out)
                else:
                    self.killed_where(args, image, "fsync", lambda active: active == [["op-1", "applying", "0"]] and
                                      not os.path.lexists(self.control("transaction")))
                self.edit_like_sed()
                answer = run(*args, *extra)
                self.assertEqual((answer.code, answer.err), (0, ""))
                self.assertEqual(json.loads(answer.out)["state"], state, answer.out)
                self.assertEqual(read(self.target, "settings.json"), settings)


if __name__ == "__main__":
    unittest.main()
