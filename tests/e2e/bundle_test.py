"""validate-bundle as a caller meets it: the exact answer for a valid bundle
and the rejected answer, reason and detail for each broken rule; exit status
0 and nothing written either way."""

import json
import os

import bundlegen as g
from support import TempDirTest, run

SKILL = {"skills/demo/SKILL.md": b"# demo\n", "skills/demo/run.sh": b"#!/bin/sh\necho hi\n"}
TIMESTAMP = ("a bundle member's timestamp is pinned to 1980-01-01T00:00:00; a local clock in the archive would "
             "make the same input produce different bytes")


def profile():
    return json.loads(run("provider-info").out)["projection_profile"]


PROFILE = None


def valid_manifest(files=SKILL):
    global PROFILE
    if PROFILE is None:
        PROFILE = profile()
    return g.manifest_for(PROFILE, files)


def records(manifest, files=SKILL, first=None, passport=b"{}"):
    """The member list of a sealed bundle, for a test to bend; `first` bends
    the manifest member's header fields."""
    manifest = dict(manifest)
    manifest["bundle_digest"] = g.identity(manifest)
    members = [g.Member("bundle.json", json.dumps(manifest).encode(), **(first or {})),
               g.Member("setup-passport.json", passport), g.Member("composition-report.json", b"{}"),
               g.Member("conversion-report.json", b"{}")]
    return members + [g.Member("files/" + p, d) for p, d in sorted(files.items())], manifest


def zipped(first=None, **zip_options):
    members, manifest = records(valid_manifest(), first=first)
    return g.write_zip(members, **zip_options), manifest


def with_members(bend):
    members, manifest = records(valid_manifest())
    return g.write_zip(bend(members)), manifest


def bent_manifest(bend, files=SKILL, seal=True):
    manifest = valid_manifest(files)
    bend(manifest)
    return g.build(manifest, files, seal=seal)


class ValidateBundleTest(TempDirTest):
    def validate(self, data, manifest=None, **claim):
        path = claim.pop("path", os.path.join(self.tmp, "bundle.zip"))
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        full = {
            "format": g.FORMAT,
            "digest": (manifest or {}).get("bundle_digest") or "sha256:" + "0" * 64,
            "artifact": g.digest(data or b""),
            "size": len(data or b""),
        }
        full.update(claim)
        target = os.path.join(self.tmp, "target")
        result = run("validate-bundle", "--target", target, "--json", "--bundle", path, "--bundle-format",
                     full["format"], "--bundle-digest", full["digest"], "--artifact-digest", full["artifact"],
                     "--bundle-size", str(full["size"]))
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(result.err, "")
        self.assertFalse(os.path.exists(target))
        claimed = {"bundle_format": full["format"], "bundle_digest": full["digest"],
                   "artifact_digest": full["artifact"], "bundle_size": full["size"]}
        return result.out, claimed

    def assert_rejected(self, name, data, manifest, reason, detail, **claim):
        out, claimed = self.validate(data, manifest, **claim)
        expected = dict(claimed, rejected=True, reason=reason, detail=detail)
        self.assertEqual(out, json.dumps(expected, separators=(",", ":"), ensure_ascii=False) + "\n", name)

    def test_valid_bundle_answers_valid_and_touches_nothing(self):
        files = dict(SKILL)
        manifest = valid_manifest(files)
        members, manifest = records(manifest, files, passport=b"[]")
        members.insert(4, g.Member("files/", b""))  # a directory entry: accepted, not payload
        data = g.write_zip(members)
        out, claimed = self.validate(data, manifest)
        self.assertEqual(out, json.dumps(dict(claimed, valid=True), separators=(",", ":")) + "\n")
        with open(os.path.join(self.tmp, "bundle.zip"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_refusal_texts(self):
        """Every rule validate-bundle checks, broken one at a time: the exact
        reason and detail it answers."""
        fmt = "unsupported_bundle_format"
        end_record_only = b"PK\x05\x06" + bytes(18)

        def build_text(text):
            members, _ = records(valid_manifest())
            members[0] = g.Member("bundle.json", text)
            return g.write_zip(members), None

        def put(key, value):
            return lambda m: m.__setitem__(key, value)

        def entry_kind(kind):
            return lambda m: m["conversion_report"]["entries"][0].__setitem__("component_type", kind)

        undeclared = dict(SKILL, **{"skills/extra.md": b"x"})
        members_with_extra, sealed = records(valid_manifest(), undeclared)
        outside = {"skills2/a.md": b"x"}

        def first_file(key, value):
            return lambda m: m["files"][0].__setitem__(key, value)

        absent = dict(SKILL, **{"skills/demo/x.md": b"x"})
        cases = [
            ("too short", (b"PK\x05\x06", None), fmt, "the artifact is too short to be a ZIP"),
            ("comment", zipped(comment=b"hi"), fmt,
             "the artifact does not end with a comment-free end-of-central-directory record"),
            ("comment length", zipped(comment_length=1), fmt, "a bundle carries no archive comment"),
            ("disk", zipped(disk=1), fmt, "a bundle is a single-disk archive"),
            ("spans", zipped(entries_on_disk=1), fmt, "the central directory spans disks"),
            ("empty", (end_record_only, None), fmt, "the bundle has no bundle.json"),
            ("central offset", zipped(cd_offset_delta=1), fmt, "central directory entry 0 is malformed"),
            ("creator", zipped({"creator": 0x0014}), fmt, "every bundle member is written by a Unix creator"),
            # A data descriptor is refused by its flag before its method or timestamp is looked at.
            ("flags", zipped({"flags": 8, "method": 8, "time": 2}), fmt,
             "a bundle member sets no general-purpose flags"),
            ("method", zipped({"method": 8}), fmt, "a bundle member is stored, never compressed"),
            ("central time", zipped({"time": 2}), fmt, TIMESTAMP),
            ("central date", zipped({"date": 0x22}), fmt, TIMESTAMP),
            ("local time", zipped({"local_time": 2}), fmt, TIMESTAMP),
            ("sizes", zipped({"compressed": 3}), fmt, "a stored member's two sizes disagree"),
            ("extra", zipped({"extra": b"UT\x01\x00\x00"}), fmt, "a bundle member carries no extra or comment field"),
            ("member comment", zipped({"comment": b"c"}), fmt, "a bundle member carries no extra or comment field"),
            ("name past end", with_members(lambda m: m[:-1] + [g.Member(m[-1].name, m[-1].data, name_length=200)]), fmt,
             "a member name runs past the end of the artifact"),
            ("name utf-8", with_members(lambda m: m + [g.Member(b"files/\xff", b"")]), fmt,
             "a member name is not valid UTF-8"),
            ("local offset past end", zipped({"offset": 0xFFFFFFF0}), fmt, "the artifact is truncated"),
            ("no local header", zipped({"offset": 1}), fmt, "member bundle.json has no local header"),
            ("local method", zipped({"local_method": 8}), fmt, "member bundle.json is compressed"),
            ("local extra", zipped({"local_extra": b"UT\x01\x00\x00"}), fmt,
             "member bundle.json carries a local extra field"),
            ("local name", zipped({"local_name": b"bundle.jsoN"}), fmt,
             "member bundle.json is named differently in its local header"),
            ("data past end", with_members(lambda m: m[:-1] + [g.Member(m[-1].name, m[-1].data, size=10**6)]), fmt,
             "member files/skills/demo/run.sh is truncated"),
            ("crc", zipped({"crc": 1}), "digest_mismatch", "member bundle.json does not match its recorded CRC"),
            ("empty member crc", with_members(lambda m: m[:4] + [g.Member("files/", b"", crc=1)] + m[4:]),
             "digest_mismatch", "member files/ does not match its recorded CRC"),
            ("order", with_members(lambda m: [m[1], m[0]] + m[2:]), fmt,
             "member 0 is setup-passport.json, not bundle.json"),
            ("missing record", with_members(lambda m: m[:2]), fmt, "the bundle has no composition-report.json"),
            ("duplicate", with_members(lambda m: m + [m[-1]]), "path_duplicate",
             "member files/skills/demo/run.sh appears twice"),
            ("not json", build_text(b"{\"schema_version\":1,"), "unsupported_bundle_format",
             "bundle.json does not parse: EOF while parsing an object at line 1 column 20"),
            ("missing member", build_text(b'{"schema_version":1,"bundle_format":"qarn-bundle/2"}'),
             "unsupported_bundle_format", "bundle.json does not parse: missing field `protocol_version` at line 1 "
             "column 52"),
            ("format", bent_manifest(put("bundle_format", "qarn-bundle/3")), "unsupported_bundle_format",
             "the manifest declares \"qarn-bundle/3\""),
            ("protocol", bent_manifest(put("protocol_version", 2)), "unsupported_protocol_version",
             "the manifest declares bundle protocol 2, and this reader speaks 1"),
            ("harness", bent_manifest(put("harness_id", "other\n")), "projection_profile_mismatch",
             "the bundle is for harness \"other\\n\", and this provider configures \"tolo\""),
            ("binding", bent_manifest(lambda m: m.pop("projection_profile")), "adaptation_binding_missing",
             "bundle v2 has no projection_profile"),
            ("undeclared payload", (g.write_zip(members_with_extra), sealed), "unsupported_native_surface",
             "the archive carries skills/extra.md, which the manifest does not declare"),
            ("identity", bent_manifest(put("bundle_digest", "sha256:" + "2" * 64), seal=False), "digest_mismatch",
             "the manifest does not hash to the identity it declares"),
            ("profile", bent_manifest(lambda m: m["projection_profile"].__setitem__("profile_id", "x")),
             "projection_profile_mismatch", "bundle v2 was compiled for a different provider projection profile"),
            ("surface", bent_manifest(lambda m: None, files=outside), "unsupported_native_surface",
             "the bundle writes \"skills2/a.md\", which is outside the surface tolo-setup-system owns"),
            ("kind", bent_manifest(entry_kind("hook")), "unsupported_component_kind",
             "the bundle declares component \"demo-skill\" as kind \"hook\", which tolo-setup-system does not "
             "implement"),
            # The declared files against the archive, and the path rules: a
            # path is shown as written, a control character in it too.
            ("link", bent_manifest(first_file("kind", "symlink")), "link_not_allowed",
             "skills/demo/SKILL.md is declared as a link, which is never materialized"),
            ("mode", bent_manifest(first_file("mode", 0o600)), "unsupported_native_surface",
             "skills/demo/SKILL.md declares mode 600, which is not allowed"),
            ("case", bent_manifest(lambda m: None, files={"skills/Demo.md": b"a", "skills/demo.md": b"a"}),
             "path_duplicate", "skills/demo.md and skills/Demo.md differ only in case"),
            ("not carried", g.build(valid_manifest(absent), SKILL), "digest_mismatch",
             "the manifest declares skills/demo/x.md, which the archive does not carry"),
            ("length", bent_manifest(first_file("byte_length", 1)), "digest_mismatch",
             "skills/demo/SKILL.md is 7 bytes, not 1"),
            ("digest", bent_manifest(first_file("digest", g.digest(b"other"))), "digest_mismatch",
             "skills/demo/SKILL.md does not hash to the digest that declares it"),
            ("twice", bent_manifest(lambda m: m["files"].append(dict(m["files"][0]))), "path_duplicate",
             "skills/demo/SKILL.md is declared twice"),
            ("reserved character", bent_manifest(lambda m: None, files={"skills/what?.md": b"x"}), "path_not_relative",
             "skills/what?.md has the segment what?.md, which carries ?, one of the characters Windows reserves "
             "inside a name"),
            ("control character", bent_manifest(lambda m: None, files={"skills/a\tb.md": b"x"}), "path_not_relative",
             "skills/a\tb.md contains a control character"),
            ("credential", bent_manifest(lambda m: None, files={"skills/deploy.pem": b"x"}),
             "special_file_not_allowed", "skills/deploy.pem is named like a credential and is refused by name"),
            ("member paths", bent_manifest(lambda m: m["component_adaptations"][0]["member_paths"].reverse()),
             "adaptation_binding_mismatch", "member_paths for demo-skill are not strictly sorted"),
        ]
        for name, (data, manifest), reason, detail in cases:
            with self.subTest(name):
                self.assert_rejected(name, data, manifest, reason, detail)

    def test_claim_refusals(self):
        data, manifest = g.build(valid_manifest(), SKILL)
        size = len(data)
        path = os.path.join(self.tmp, "bundle.zip")
        self.assert_rejected("format first", data, manifest, "unsupported_bundle_format",
                             "\"qarn-bundle/1\" is not a supported bundle format", format="qarn-bundle/1", size=1)
        self.assert_rejected("size", data, manifest, "digest_mismatch", f"the artifact is {size} bytes, not {size - 1}",
                             size=size - 1, artifact="sha256:" + "0" * 64)
        self.assert_rejected("artifact digest", data, manifest, "digest_mismatch",
                             "the artifact bytes do not hash to the digest that named them",
                             artifact="sha256:" + "0" * 64)
        self.assert_rejected("bundle digest", data, manifest, "digest_mismatch",
                             "the manifest's identity is not the one the caller named",
                             digest="sha256:" + "1" * 64)

        missing = os.path.join(self.tmp, "absent.zip")
        self.assert_rejected("missing", None, manifest, "digest_mismatch",
                             f"cannot read the bundle at {missing}: No such file or directory", path=missing)
        self.assert_rejected("directory", None, manifest, "digest_mismatch",
                             f"cannot read the bundle at {self.tmp}: Is a directory", path=self.tmp)
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        self.assert_rejected("fifo", None, manifest, "digest_mismatch",
                             f"cannot read the bundle at {fifo}: not a regular file", path=fifo)

        # A file longer than any bundle may be is refused before it is read.
        with open(path, "wb") as f:
            f.truncate(67108865)
        self.assert_rejected("too long", None, manifest, "limit_exceeded",
                             "the artifact is 67108865 bytes against a limit of 67108864", size=67108865)

    def test_layouts_no_apply_could_write(self):
        # Each passes every other rule, and its apply would stop half-way:
        # refused by validate-bundle and by plan-operation alike, before
        # anything is planned or written.
        long_name = "skills/" + "n" * 247
        cases = [
            ("file and directory", {"skills/demo": b"a", "skills/demo/b.md": b"b"}, "path_duplicate",
             "skills/demo is declared as a file and as the directory holding skills/demo/b.md"),
            ("beneath a file", {"AGENTS.md/x": b"x"}, "unsupported_native_surface",
             "AGENTS.md/x lies beneath AGENTS.md, which is a file of the agent's home, not a directory"),
            ("namespace root", {"skills": b"x"}, "unsupported_native_surface",
             "skills is declared as a file, but skills is a directory of the agent's home; a bundle declares "
             "files beneath it"),
            ("name too long", {long_name: b"x"}, "limit_exceeded",
             f"{long_name} ends in a name of 247 bytes; a file is written under a staging name 9 bytes longer, "
             "and this system allows names of at most 255 bytes"),
        ]
        target = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(target, "skills", "mine"))
        with open(os.path.join(target, "AGENTS.md"), "w") as f:
            f.write("mine\n")
        for name, files, reason, detail in cases:
            with self.subTest(name):
                data, manifest = bent_manifest(lambda m: None, files=files)
                self.assert_rejected(name, data, manifest, reason, detail)
                bundle = ["--bundle", os.path.join(self.tmp, "bundle.zip"), "--bundle-format", g.FORMAT,
                          "--bundle-digest", manifest["bundle_digest"], "--artifact-digest", g.digest(data),
                          "--bundle-size", str(len(data))]
                result = run("plan-operation", "--target", target, "--json", "--operation", "install",
                             "--provider-release-digest", "sha256:" + "7" * 64, "--operation-id", "op-1",
                             "--expires-at", "2030-01-01T00:00:00.000Z", *bundle)
                self.assertEqual((result.code, result.err), (0, ""))
                self.assertEqual(json.loads(result.out),
                                 {"state": "refused", "rejected": True, "reason": reason, "detail": detail})
                self.assertEqual(sorted(os.listdir(target)), ["AGENTS.md", "skills"])
                self.assertEqual(os.listdir(os.path.join(target, "skills")), ["mine"])


if __name__ == "__main__":
    import unittest

    unittest.main()
