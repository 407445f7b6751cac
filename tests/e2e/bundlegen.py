"""Configuration bundles for tests.

The archive is written field by field (stored members, pinned timestamps, a
Unix creator) so that a test can break exactly one rule of the format; the
manifest's identity is computed here, independently of the program.
"""

import hashlib
import json
import struct
import zlib

FORMAT = "qarn-bundle/2"
LEADING = ("bundle.json", "setup-passport.json", "composition-report.json", "conversion-report.json")


def digest(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


def canonical(value) -> bytes:
    """Canonical JSON: no whitespace, members ordered by UTF-16 code units."""

    def spell(v):
        if isinstance(v, dict):
            keys = sorted(v, key=lambda k: k.encode("utf-16-be"))
            return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + spell(v[k]) for k in keys) + "}"
        if isinstance(v, list):
            return "[" + ",".join(spell(x) for x in v) + "]"
        if isinstance(v, float):
            raise ValueError("canonical JSON has no floats")
        return json.dumps(v, ensure_ascii=False)

    return spell(value).encode("utf-8")


def identity(manifest: dict) -> str:
    """The manifest's identity: the domain digest of it without bundle_digest."""
    rest = {k: v for k, v in manifest.items() if k != "bundle_digest"}
    return digest(b"qarn:bundle:v1\x00" + canonical(rest))


class Member:
    """One archive member; keyword arguments override single header fields:
    creator, flags, method, time, date, crc, compressed, size, name_length, extra,
    comment, offset (the central record) and local_method, local_time, local_date, local_extra,
    local_name (the local header)."""

    def __init__(self, name, data=b"", **fields):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data
        self.fields = fields

    def get(self, key, default):
        return self.fields.get(key, default)


def write_zip(members, comment=b"", comment_length=None, disk=0, entries_on_disk=None, cd_offset_delta=0):
    out = bytearray()
    central = bytearray()
    for m in members:
        offset = len(out)
        crc = zlib.crc32(m.data)
        local_name = m.get("local_name", m.name)
        local_extra = m.get("local_extra", b"")
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, m.get("local_method", 0), m.get("local_time", 0),
                           m.get("local_date", 0x21), crc, len(m.data), len(m.data), len(local_name), len(local_extra))
        out += local_name + local_extra + m.data
        extra = m.get("extra", b"")
        member_comment = m.get("comment", b"")
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, m.get("creator", 0x031E), 10, m.get("flags", 0),
                               m.get("method", 0), m.get("time", 0), m.get("date", 0x21), m.get("crc", crc),
                               m.get("compressed", m.get("size", len(m.data))), m.get("size", len(m.data)),
                               m.get("name_length", len(m.name)), len(extra),
                               len(member_comment), 0, 0, 0o100644 << 16, m.get("offset", offset))
        central += m.name + extra + member_comment
    cd_offset = len(out)
    out += central
    count = len(members)
    out += struct.pack("<IHHHHIIH", 0x06054B50, disk, 0, count if entries_on_disk is None else entries_on_disk, count,
                       len(central), cd_offset + cd_offset_delta,
                       len(comment) if comment_length is None else comment_length)
    return bytes(out + comment)


def adaptation(stable_id, paths, kind="skill", projection="native_files"):
    h = hashlib.sha256(stable_id.encode()).hexdigest()
    return {
        "stable_id": stable_id,
        "version": "1.0.0",
        "passport_digest": "sha256:" + h,
        "adaptation_id": "adaptation_" + h,
        "projection_artifact": {"digest": "sha256:" + h, "size_bytes": 64},
        "provider_component_kind": kind,
        "projection_kind": projection,
        "member_paths": sorted(paths),
    }


def manifest_for(profile, files, scope=None, owner="demo-skill", kind="skill"):
    """A valid manifest binding `profile` (a provider-info profile object) and
    declaring `files` ({path: bytes}) as owned by one component."""
    m = {
        "schema_version": 1,
        "bundle_format": FORMAT,
        "protocol_version": 1,
        "harness_id": "tolo",
    }
    if scope is not None:
        m["target_scope"] = scope
    m.update({
        "projection_profile": {
            "profile_id": profile["profile_id"],
            "profile_digest": profile["digest"],
            "target_scope": scope or "global",
        },
        "component_adaptations": [adaptation(owner, files, kind)],
        "builder_version": "bundlegen 1",
        "bundle_digest": "",
        "input_digest": digest(b"input"),
        "conversion_report": {"complete": True,
                              "entries": [{"stable_id": owner, "component_type": kind, "native_surface": "skills"}]},
        "managed_paths": sorted(files),
        "files": [{"path": p, "digest": digest(data), "byte_length": len(data), "mode": 0o644, "owner": owner,
                   "kind": "file"} for p, data in sorted(files.items())],
    })
    return m


def build(manifest, files, passport=None, seal=True, manifest_text=None, members=None, **zip_options):
    """The archive bytes: the four records, then one member per file. With
    `seal` the manifest's identity is written into it first; `manifest_text`
    replaces the manifest's bytes whole; `members` replaces the member list."""
    if seal:
        manifest = dict(manifest)
        manifest["bundle_digest"] = identity(manifest)
    text = manifest_text if manifest_text is not None else json.dumps(manifest, indent=1).encode()
    if passport is None:
        passport = b'{"stable_id":"01JBUNDLEPASSPORT0000000000","version":"1.0.0"}'
    if members is None:
        members = [Member("bundle.json", text), Member("setup-passport.json", passport),
                   Member("composition-report.json", b"{}"), Member("conversion-report.json", b"{}")]
        members += [Member("files/" + p, data) for p, data in sorted(files.items())]
    return write_zip(members, **zip_options), manifest
