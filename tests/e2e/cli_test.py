"""The command line as a user meets it: usage, version, help, argument errors
and provider-info, compared byte for byte."""

import json
import os
import unittest

from bundlegen import canonical, digest
from support import TempDirTest, run, write_file

DIGEST = "sha256:" + "a" * 64

USAGE = [
    "tolo-setup-system 0.0.94",
    "An qarn installation component; use the qarn CLI for user workflows.",
    "Direct commands below are provider integration and maintenance interfaces.",
    "",
    "Configures Tolo Coding Agent (Vessant Works) in a caller-named target directory.",
    "Documented configuration home: ~/.tolo/agent (TOLO_CODING_AGENT_DIR)",
    "",
    "Provider commands (qarn protocol v3):",
    "  provider-info",
    "  status            --target <dir> --json",
    "  validate-bundle   --target <dir> --json --bundle <path> ...",
    "  plan-operation    --target <dir> --json --operation <op> ...",
    "  apply-operation   --target <dir> --json --plan <path> --plan-digest <d> ...",
    "  recover-operation --target <dir> --json",
    "  launch            --target <dir> --prefix <dir> --json [-- <args>]",
    "",
    "This build also installs Tolo Coding Agent itself. Those operations take a",
    "`--prefix` for the program, distinct from the `--target` that holds",
    "its configuration, and the bytes are fetched between planning and",
    "applying by whoever holds the network:",
    "",
    "  plan-operation  --operation software_install --target <dir> --prefix <dir> ...",
    "  apply-operation --prefix <dir> --software-artifact <file> ...",
    "",
    "Maintenance and compatibility commands:",
    "  list",
    "  status    --target <dir>",
    "  install   <setup> --target <dir>",
    "  select    <setup> --target <dir>",
    "  reinstall --target <dir>",
    "  diff      --target <dir>",
    "  backups   --target <dir>",
    "  restore   [--backup <ref>] --target <dir>",
    "  hold      --backup <ref> [--reason <why>] --target <dir>",
    "  release   --backup <ref> --target <dir>",
    "  remove    --target <dir>",
    "  adopt     --target <dir>",
    "  software  --prefix <dir>",
    "  rollback  --to <version> --prefix <dir>",
    "",
    "`software` reads the program directory and `rollback` points the",
    "command back at a version already in it -- installing a new one leaves",
    "the old tree in place and moves only the command. Both need no network,",
    "which is why they are commands you type; install and update need bytes",
    "fetched between planning and applying, so they stay on the wire above.",
    "",
    "`adopt` takes over a target still carrying OLVENT-TOLO-SETUP.json,",
    "written by the estate that came before this one. It is a command you",
    "type, never something install does behind you, and it deletes nothing.",
    "",
    "Every one takes an explicit --target, and the two program commands an",
    "explicit --prefix. There is no default: a change aimed at a guessed",
    "path is a change aimed at someone else's state. `rollback` names its",
    "version for the same reason -- there is no record of which was",
    "previous, only what is on disk.",
    "",
    "A backup is captured before every change, so `restore` always has",
    "something to return to. The pool rolls, so a long series of changes",
    "eventually evicts the oldest: `hold` keeps one until `release` lets",
    "it go, which is how a baseline survives more captures than the pool.",
    "Over the wire a bundle arrives with install or replace, and this",
    "build applies it; this human surface refuses bundles and reads",
    "setups from its own catalog.",
]


class Dispatch(unittest.TestCase):
    def test_usage(self):
        self.assertEqual(len(USAGE), 63)
        text = "".join(line + "\n" for line in USAGE)
        for args in ([], ["--help"], ["--help", "list"]):
            r = run(*args)
            self.assertEqual((r.code, r.out, r.err), (0, text, ""), args)

    def test_version(self):
        r = run("--version", "x")
        self.assertEqual((r.code, r.out, r.err), (0, "tolo-setup-system 0.0.94\n", ""))

    def test_help_by_surface(self):
        # --json makes status the protocol command, whose help --help
        # prints; without it status is the maintenance command, which takes
        # no --help; after a bare "--" it is no help.
        status_help = ("status\n\n  Report the target's current state. Never changes it.\n\nRequired:\n  --target\n"
                       "  --json\n\nOptional:\n  --target-scope         which scope to measure the target under; "
                       "absent, the target's own record decides\n")
        for args in (["status", "--json", "--help"], ["status", "--help", "--target", "rel", "--json"]):
            r = run(*args)
            self.assertEqual((r.code, r.out, r.err), (0, status_help, ""), args)
        for args in (["status", "--help"], ["status", "--target", "/t", "--help"]):
            r = run(*args)
            self.assertEqual((r.code, r.out, r.err), (1, "", "tolo-setup-system: provider_unavailable: --help is not "
                                                             "an argument of status\n"), args)
        r = run("status", "--target", "/t", "--", "--help")
        self.assertEqual((r.code, r.out, r.err), (1, "", "tolo-setup-system: provider_unavailable: -- is not an "
                                                         "argument of status\n"))
        r = run("launch", "--bogus", "--help")
        self.assertEqual((r.code, r.err), (0, ""))
        self.assertTrue(r.out.startswith("launch\n"))

    def test_invalid_utf8_argument_aborts(self):
        import os
        import subprocess
        from support import BIN
        proc = subprocess.run([BIN, b"list\xff"], capture_output=True, env={"PATH": os.environ.get("PATH", "")})
        self.assertNotIn(proc.returncode, (0, 1))
        self.assertEqual(proc.stdout, b"")


def refusal(reason, detail):
    """The refusal envelope as the program prints it: compact, members in
    their order, text outside ASCII unescaped."""
    return json.dumps({"state": "refused", "rejected": True, "reason": reason, "detail": detail},
                      separators=(",", ":"), ensure_ascii=False) + "\n"


class Messages(TempDirTest):
    """The command line's messages, each in its exact text on its stream:
    argument errors and maintenance failures as error lines on standard
    error (exit 1), protocol refusals as envelopes on standard output (exit
    0). Paths and flags are shown plainly, an outside value in quoted form
    only where it is refused for its form, and bytes of a path that are not
    UTF-8 as the replacement character. The refusals of plan-operation,
    apply-operation and the maintenance changes that need bundles, plans or
    backups have their tables in plan_test, apply_test and
    maintenance_changes_test."""

    def test_exact_texts(self):
        t = os.path.join(self.tmp, "t")
        os.mkdir(t)
        # A target whose recorded skills hold a FIFO named by a byte that is
        # not UTF-8: the tree digest refuses it, naming its path.
        odd = os.path.join(self.tmp, "odd")
        os.makedirs(os.path.join(odd, "skills"))
        os.mkfifo(os.path.join(odd, "skills").encode() + b"/\xff")
        write_file(os.path.join(odd, "OLVENT-TOLO-PROVIDER.json"), json.dumps({
            "state_schema": 4, "protocol_version": 3, "provider_id": "tolo-setup-system",
            "provider_version": "0.0.94", "provider_build_digest": DIGEST, "provider_release_digest": None,
            "harness_id": "tolo", "canonical_target": odd, "target_identity_digest": DIGEST,
            "setup_stable_id": None, "setup_version": None, "setup_version_passport_digest": None,
            "setup_definition_digest": None, "component_refs": [], "bundle_format": None, "bundle_digest": None,
            "artifact_digest": None, "projection_profile_digest": None, "provider_plan_digest": None,
            "operation_id": "op", "target_precondition_digest": DIGEST, "native_ownership": ["skills"],
            "written_paths": ["skills"], "backup_ref": None, "previous_verified_identity": None,
            "drift_state": "clean"}))
        odd_fifo = odd + "/skills/\ufffd is not a regular file and is not read"
        claims = os.path.join(self.tmp, "claims")
        stamp = os.path.join(claims, "OLVENT-TOLO-SETUP.json")
        write_file(stamp, json.dumps({
            "schema_version": 1, "product_name": "p", "build_version": "b", "setup_id": "s",
            "canonical_target": claims, "managed_files": {"notes.txt": "00", "skills/a.md": "00", "skillsX/y": "00"}}))
        empty_catalog = os.path.join(self.tmp, "catalog")
        os.mkdir(empty_catalog)

        plan = ["plan-operation", "--target", t, "--json", "--operation", "backup", "--provider-release-digest", "d",
                "--operation-id", "i"]
        expires = ["--expires-at", "2030-01-01T00:00:00.000Z"]
        errors = [
            # (arguments, environment, error line without the program's name)
            (["List"], None, 'provider_unavailable: "List" is not a provider protocol v3 command'),
            (["status", "--target", t, "--", "--json"], None,
             "provider_unavailable: status takes no arguments after --; only launch forwards them to the product it "
             "starts"),
            (["status", "--json", "--target", t, "--target-scope", "global"], None,
             'unsupported_operation: "global" is not a target scope this build knows; it knows project, user_root'),
            (plan[:5] + ["frob"] + plan[6:] + expires, None,
             'unsupported_operation: "frob" is not an operation this protocol defines'),
            (plan + expires + ["--prefix", "rel/dir"], None,
             'provider_unavailable: --prefix "rel/dir" is not an absolute path'),
            (["list", "--version"], None, "provider_unavailable: --version is not an argument of list"),
            (["diff", "--help"], None, "provider_unavailable: --help is not an argument of diff"),
            (["rollback", "--to", "1.0.0", "--prefix", "rel"], None,
             'provider_unavailable: --prefix "rel" is not an absolute path'),
            (["status", "--target", "rel"], None, "provider_unavailable: target must be absolute, got rel"),
            (["status", "--target", odd], None, "provider_unavailable: " + odd_fifo),
            (["install", 'we"ird', "--target", t], {"TOLO_SETUP_SYSTEM_SETUP_CATALOG": empty_catalog},
             'provider_unavailable: "we\\"ird" is not a setup; this build ships no catalog'),
            (["adopt", "--target", t], None,
             "provider_unavailable: %s holds no OLVENT-TOLO-SETUP.json; there is nothing to adopt" % t),
            (["adopt", "--target", claims], None,
             "provider_unavailable: %s claims notes.txt, skillsX/y, which tolo-setup-system does not own; adopting "
             "it would record ownership of files no              later operation of this provider would write, "
             "restore or remove" % stamp),
        ]
        for args, env, line in errors:
            with self.subTest(args=args):
                r = run(*args, env=env)
                self.assertEqual((r.code, r.out, r.err), (1, "", "tolo-setup-system: " + line + "\n"))

        refusals = [
            (plan + expires + ["--permission-profile", 'we"ird'], "unsupported_permission_profile",
             'we"ird is not a permission profile tolo-setup-system declares; it offers ["default"]'),
            (plan + ["--expires-at", 'x"y'], "stale",
             'the expiry x"y is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no plan made from it could ever be '
             "applied"),
            (["status", "--json", "--target", odd], "provider_unavailable", odd_fifo),
        ]
        for args, reason, detail in refusals:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.code, r.out, r.err), (0, refusal(reason, detail), ""))


class ProviderInfo(unittest.TestCase):
    def test_document(self):
        first, second = run("provider-info"), run("provider-info")
        self.assertEqual((first.code, first.err), (0, ""))
        self.assertEqual(first.out, second.out)
        self.assertTrue(first.out.endswith("}\n") and "\n" not in first.out[:-1])
        info = json.loads(first.out)
        self.assertEqual(list(info), [
            "protocol_version", "provider_id", "harness_id", "provider_version", "provider_build_digest",
            "supported_commands", "supported_operations", "supported_os", "supported_arch", "permission_profiles",
            "projection_profile", "scoped_projection_profiles", "status_request_fields", "plan_request_fields"])
        self.assertEqual(info["supported_operations"][0], "install")
        self.assertEqual(info["supported_operations"][-1], "detach_instruction_region")

        kit = ("sha256:6ed956a3c609ad3def8dddd4e5e402a9ec0c70fe5f2b9412653489130005e257")
        self.assertEqual(info["provider_build_digest"], digest(canonical({
            "provider_id": "tolo-setup-system", "provider_version": "0.0.94", "protocol_version": 3,
            "harness_id": "tolo", "kit_aggregate_digest": kit})))

        profiles = [info["projection_profile"]] + info["scoped_projection_profiles"]
        self.assertNotIn("target_scope", profiles[0])
        self.assertEqual(list(profiles[1])[-1], "target_scope")
        self.assertEqual(profiles[1]["target_scope"], "user_root")
        for profile in profiles:
            body = {k: v for k, v in profile.items() if k != "digest"}
            self.assertEqual(profile["digest"],
                             digest(b"qarn:provider-projection:v3\0" + canonical(body)), profile["profile_id"])
        self.assertEqual(profiles[0]["native_namespaces"], [
            "AGENTS.md", "SYSTEM.md", "APPEND_SYSTEM.md", "settings.json", "skills", "extensions", "prompts", "themes"])


if __name__ == "__main__":
    unittest.main()
