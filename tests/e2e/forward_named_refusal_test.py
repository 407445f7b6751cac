"""Forward plans refused over what the user keeps in the target: each
refusal names the file, what is wrong there and a way out; the way out is
followed as written and succeeds, and the user's bytes come back exactly.
A comment the user writes into a contribution host stays, and the forward
remove goes through."""

import json
import os

from apply_support import REGION, make_bundle, read, write
from forward_support import MISMATCH, ForwardTest, contribution_bundle
from support import run

HOST = "extensions/agent.jsonc"
USER_JSONC = b'{\n  // mine\n  "theme": "dark",\n}\n'
AGENT = b'{"agent": {"mode": "fast"}}'


class NamedRefusalTest(ForwardTest):
    def install(self, bundle, operation_id, forward=True):
        mode = ["--recovery-mode", "forward"] if forward else []
        self.applied(self.planned("install", *mode, *bundle, operation_id=operation_id), *bundle)

    def remove(self, operation_id):
        self.applied(self.planned("remove", "--recovery-mode", "forward", operation_id=operation_id))

    def assert_refused(self, answer, detail):
        self.assertEqual(answer, {"state": "refused", "rejected": True, "reason": "stale", "detail": detail})

    def contributing(self, host, name, document=AGENT, files=None):
        """A bundle contributing `document` to HOST, planned against `host`."""
        return contribution_bundle(self.tmp, {HOST: document, **(files or {})},
                                   {HOST: ("json/1", "agent", host)}, name=name)

    def test_refusals_name_the_file_and_a_way_out_that_works(self):
        user_prompt, user_rules = b"mine\n", b"# my rules\nbe terse\n"
        typo = b'{\n  "theme": "dark"\n  "size": 2\n}\n'
        mended = b'{\n  "theme": "dark",\n  "size": 2\n}\n'
        cases = [
            ("a bundle with contributions over a prompt of the user's",
             {"prompts/review.md": user_prompt},
             lambda: self.contributing(None, "mixed.zip", files={"prompts/review.md": b"review\n"}),
             "prompts/review.md already contains unrecorded bytes; explicit adoption is required; prompts/review.md "
             "is the user's: this provider did not record writing it, and a forward change keeps no backup to give "
             "it back from; this bundle carries contributions, which only a forward change applies, so the backup "
             "path cannot take it; once the user has moved prompts/review.md out of the target, keeping its bytes, "
             "the same plan-operation writes the bundle's file in its place"),
            ("the user's own AGENTS.md",
             {"AGENTS.md": user_rules},
             lambda: make_bundle(self.tmp, {"AGENTS.md": b"# setup\n\n" + REGION.encode()}, name="rules.zip"),
             MISMATCH + "; AGENTS.md is the user's: this provider did not record writing it, its text outside the "
             "provider's region is not the bundle's, and a forward change keeps no backup to give it back from; the "
             "same plan-operation without --recovery-mode forward takes a backup that holds it, then replaces it, "
             "and restore --target {target} gives it back"),
            ("a contribution whose value is a string",
             {HOST: USER_JSONC},
             lambda: self.contributing(USER_JSONC, "scalar.zip", document=b'{"agent": "fast"}'),
             MISMATCH + "; the bundle's extensions/agent.jsonc gives agent a string; no effect was made; plan again "
             "with a bundle whose extensions/agent.jsonc gives agent a JSON object"),
            ("a JSONC file of the user's with a syntax error",
             {HOST: typo},
             lambda: self.contributing(typo, "typo.zip"),
             MISMATCH + "; extensions/agent.jsonc does not parse as JSON with comments: expected `,` or `}` at line "
             "3 column 3, so the contribution cannot be merged into it; no effect was made; once the file is "
             "mended, plan again with a bundle whose contribution to extensions/agent.jsonc is planned against its "
             "mended bytes"),
        ]
        for number, (name, user_files, bundle_of, detail) in enumerate(cases):
            with self.subTest(name):
                self.empty_target()
                for path, data in user_files.items():
                    write(self.target, path, data)
                bundle = bundle_of()
                before = self.target_files()
                self.assert_refused(self.planned("install", "--recovery-mode", "forward", *bundle,
                                                 operation_id=f"refused-{number}"),
                                    detail.replace("{target}", self.target))
                self.assertEqual(self.target_files(), before)
                if number == 0:
                    # Moved out of the target as said; the same plan-operation
                    # then goes, and after a forward remove it comes back.
                    kept = os.path.join(self.tmp, "review.md")
                    os.rename(os.path.join(self.target, "prompts/review.md"), kept)
                    self.install(bundle, f"way-{number}")
                    self.assertEqual(read(self.target, "prompts/review.md"), b"review\n")
                    self.remove(f"remove-{number}")
                    os.rename(kept, os.path.join(self.target, "prompts/review.md"))
                elif number == 1:
                    self.install(bundle, f"way-{number}", forward=False)
                    self.assertEqual(read(self.target, "AGENTS.md"), b"# setup\n\n" + REGION.encode())
                    result = run("restore", "--target", self.target)
                    self.assertEqual((result.code, result.err), (0, ""))
                else:
                    if number == 3:
                        write(self.target, HOST, mended)
                        user_files = {HOST: mended}
                    fixed = self.contributing(user_files[HOST], f"fixed-{number}.zip")
                    self.install(fixed, f"way-{number}")
                    self.assertIn(b'"agent": {"mode": "fast"}', read(self.target, HOST))
                    self.remove(f"remove-{number}")
                for path, data in user_files.items():
                    self.assertEqual(read(self.target, path), data)

    def test_a_bundle_declaring_a_contribution_host_whole(self):
        """Keys contributed forward to a file of the user's, then a bundle that
        declares that file whole: refused by name, and the way out named
        (the forward remove, then the backup path or the file moved out)
        goes through, the user's bytes coming back exactly."""
        prefix = (MISMATCH + f"; {HOST} holds keys a forward install contributed, and this bundle declares the whole "
                  "file, which a forward change cannot write over the bytes around those keys, keeping no backup of "
                  "them; no effect was made; once a forward remove (plan-operation --target {target} --json "
                  "--operation remove --recovery-mode forward, with the caller's --provider-release-digest, "
                  f"--operation-id and --expires-at, then apply-operation with its plan) has taken back the keys "
                  f"this provider contributed to {HOST}, ")
        whole = b'{"whole": 1}\n'
        cases = [
            ("a bundle of whole files", {},
             f"the same plan-operation without --recovery-mode forward takes a backup that holds {HOST} before it "
             "changes it"),
            ("a bundle that also contributes", {"themes/t.toml": ("toml/1", b'[agent]\nmode = "fast"\n')},
             f"and the user has moved {HOST} out of the target, keeping its bytes, the same plan-operation writes "
             "the bundle's file in its place"),
        ]
        for number, (name, contributions, way_out) in enumerate(cases):
            with self.subTest(name):
                self.empty_target()
                write(self.target, HOST, USER_JSONC)
                self.install(self.contributing(USER_JSONC, f"keys-{number}.zip"), f"keys-{number}")
                files = {HOST: whole, **{path: document for path, (_, document) in contributions.items()}}
                bundle = contribution_bundle(self.tmp, files, {path: (parser, "agent", None) for path, (parser, _)
                                                               in contributions.items()}, name=f"whole-{number}.zip")
                before = self.target_files()
                self.assert_refused(self.planned("install", "--recovery-mode", "forward", *bundle,
                                                 operation_id=f"refused-{number}"),
                                    (prefix + way_out).replace("{target}", self.target))
                self.assertEqual(self.target_files(), before)
                self.remove(f"remove-{number}")
                self.assertEqual(read(self.target, HOST), USER_JSONC)
                if contributions:
                    kept = os.path.join(self.tmp, "agent.jsonc")
                    os.rename(os.path.join(self.target, HOST), kept)
                    self.install(bundle, f"way-{number}")
                    self.assertEqual(read(self.target, HOST), whole)
                    self.remove(f"undo-{number}")
                    os.rename(kept, os.path.join(self.target, HOST))
                else:
                    self.install(bundle, f"way-{number}", forward=False)
                    result = run("restore", "--target", self.target)
                    self.assertEqual((result.code, result.err), (0, ""))
                self.assertEqual(read(self.target, HOST), USER_JSONC)

    def test_a_contribution_host_the_user_edits(self):
        """A comment written into a host the provider made, then a typo in a
        host of the user's: the forward remove keeps the comment, and is
        refused over the typo, naming where it is, until it is mended."""
        self.install(self.contributing(None, "made.zip"), "made")
        self.assertEqual(read(self.target, HOST), AGENT)
        write(self.target, HOST, b'{\n// my note\n"agent": {"mode": "fast"}}')
        self.remove("remove-made")
        self.assertEqual(read(self.target, HOST), b"{\n// my note\n}")

        cases = [
            (HOST, "json/1", AGENT, (b'"dark",', b'"dark"\n  "size": 2,'), (b'"dark"\n', b'"dark",\n'),
             "does not parse as JSON with comments: expected `,` or `}` at line 4 column 3"),
            ("themes/t.toml", "toml/1", b'[agent]\nmode = "fast"\n', (b'"dark"', b"dark"), (b"= dark", b'= "dark"'),
             "does not parse as TOML: invalid value `dark` at line 2 column 9"),
        ]
        user = {HOST: USER_JSONC, "themes/t.toml": b'# mine\ntheme = "dark"\n'}
        for number, (path, parser, document, typo, mend, place) in enumerate(cases):
            with self.subTest(path):
                self.empty_target()
                write(self.target, path, user[path])
                bundle = contribution_bundle(self.tmp, {path: document}, {path: (parser, "agent", user[path])},
                                             name=f"over-user-{number}.zip")
                self.install(bundle, f"over-user-{number}")
                write(self.target, path, read(self.target, path).replace(*typo))
                before = self.target_files()
                self.assert_refused(
                    self.planned("remove", "--recovery-mode", "forward", operation_id=f"refused-{number}"),
                    MISMATCH + f"; {path} {place}, so the keys this provider owns there cannot be withdrawn; no "
                    "effect was made; once the file is mended, run the same plan-operation again")
                self.assertEqual(self.target_files(), before)
                write(self.target, path, read(self.target, path).replace(*mend))
                self.remove(f"remove-{number}")
                self.assertEqual(read(self.target, path), user[path].replace(*typo).replace(*mend))

    def empty_target(self):
        for base, dirs, files in os.walk(self.target, topdown=False):
            for name in files:
                os.unlink(os.path.join(base, name))
            for name in dirs:
                path = os.path.join(base, name)
                if os.path.islink(path):
                    os.unlink(path)
                else:
                    os.rmdir(path)


if __name__ == "__main__":
    import unittest
    unittest.main()
