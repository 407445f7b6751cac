"""Release archives for tests, written field by field.

A gzip member, a tar stream (POSIX ustar, GNU, pax) or a ZIP archive is laid
out here byte by byte, so that a test can break exactly one rule of the
format and nothing else. Checksums and CRCs are computed here, from the
format's own definitions, never by the program under test.
"""

import hashlib
import struct
import zlib

BLOCK = 512


def digest(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


def raw_deflate(data: bytes, level=6) -> bytes:
    packer = zlib.compressobj(level, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


# --- tar ---------------------------------------------------------------------

def octal(value, width):
    """An octal numeric field: zero-padded digits and a terminating zero byte."""
    return format(value, "o").rjust(width - 1, "0").encode("ascii") + b"\0"


def field(data, width):
    data = data.encode("utf-8") if isinstance(data, str) else data
    assert len(data) <= width, data
    return data + b"\0" * (width - len(data))


def tar_header(name, size=0, typeflag=b"0", mode=0o644, magic=b"ustar\x0000", prefix=b"", linkname=b"",
               size_field=None, mode_field=None, checksum=None, signed=False):
    """One 512-byte header. `magic` is the eight bytes at 257 (magic and
    version); `size_field` and `mode_field` replace the numeric fields whole;
    `checksum` replaces the computed one, and `signed` sums the bytes as
    signed, as some old writers did."""
    h = bytearray(BLOCK)
    h[0:100] = field(name, 100)
    h[100:108] = mode_field if mode_field is not None else octal(mode, 8)
    h[108:116] = octal(0, 8)
    h[116:124] = octal(0, 8)
    h[124:136] = size_field if size_field is not None else octal(size, 12)
    h[136:148] = octal(1736935200, 12)
    h[148:156] = b" " * 8
    h[156:157] = typeflag
    h[157:257] = field(linkname, 100)
    h[257:265] = magic
    h[265:297] = field("root", 32)
    h[297:329] = field("root", 32)
    h[345:500] = field(prefix, 155)
    if checksum is None:
        checksum = sum((b - 256 if b > 127 else b) for b in h) if signed else sum(h)
    h[148:156] = format(checksum, "o").rjust(6, "0").encode("ascii") + b"\0 "
    return bytes(h)


GNU_MAGIC = b"ustar  \0"


def padded(content):
    return content + b"\0" * (-len(content) % BLOCK)


def tar_file(name, content=b"", mode=0o644, **header):
    return tar_header(name, size=len(content), mode=mode, **header) + padded(content)


def tar_dir(name, mode=0o755, **header):
    return tar_header(name, typeflag=b"5", mode=mode, **header)


def long_name(name, magic=GNU_MAGIC):
    """A GNU long-name header ('L') carrying `name` for the next entry."""
    data = (name.encode("utf-8") if isinstance(name, str) else name) + b"\0"
    return tar_header("././@LongLink", size=len(data), typeflag=b"L", magic=magic) + padded(data)


def pax_record(key, value):
    body = b" " + key.encode("utf-8") + b"=" + value.encode("utf-8") + b"\n"
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length = len(str(length)) + len(body)
    return str(length).encode("ascii") + body


def pax(records, typeflag=b"x", raw=None):
    """A pax extended header holding `records` (key, value pairs), or `raw`
    bytes as its content."""
    data = raw if raw is not None else b"".join(pax_record(k, v) for k, v in records)
    return tar_header("PaxHeaders/x", size=len(data), typeflag=typeflag) + padded(data)


def tar(*members, end=2):
    return b"".join(members) + b"\0" * (BLOCK * end)


# --- gzip --------------------------------------------------------------------

def gzip(data, flags=0, method=8, magic=b"\x1f\x8b", extra=None, name=None, comment=None, header_crc=False,
         crc=None, isize=None, body=None):
    """One gzip member over `data`. The optional fields are written when
    given (their flag bits are set unless `flags` says otherwise); `crc`,
    `isize` and `body` replace the trailer's fields and the DEFLATE data."""
    if extra is not None:
        flags |= 0x04
    if name is not None:
        flags |= 0x08
    if comment is not None:
        flags |= 0x10
    if header_crc:
        flags |= 0x02
    out = bytearray(magic + bytes([method, flags]) + struct.pack("<I", 0) + b"\x00\x03")
    if extra is not None:
        out += struct.pack("<H", len(extra)) + extra
    if name is not None:
        out += name + b"\0"
    if comment is not None:
        out += comment + b"\0"
    if header_crc:
        out += struct.pack("<H", zlib.crc32(bytes(out)) & 0xFFFF)
    out += raw_deflate(data) if body is None else body
    out += struct.pack("<II", zlib.crc32(data) if crc is None else crc,
                       (len(data) & 0xFFFFFFFF) if isize is None else isize)
    return bytes(out)


# --- ZIP ---------------------------------------------------------------------

class ZipMember:
    """One ZIP entry. `method` 0 stores, 8 deflates; keyword arguments
    override single fields: flags, crc, compressed, size (uncompressed),
    offset (the local header's offset in the central record), name_length
    (the central record's), local_signature, local_name, local_name_length
    (the local header's length field, whatever name follows), local_extra,
    central_extra, comment, and body (the data as stored)."""

    def __init__(self, name, data=b"", method=0, **fields):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data
        self.method = method
        self.fields = fields

    def get(self, key, default):
        return self.fields.get(key, default)

    def body(self):
        if "body" in self.fields:
            return self.fields["body"]
        return raw_deflate(self.data) if self.method == 8 else self.data


def zip_archive(members, comment=b"", disk=0, directory_disk=0, total=None, directory_offset=None,
                directory_size=None, between=b""):
    """Local headers and data, `between` (bytes placed before the central
    directory), the central directory and the end record."""
    out = bytearray()
    central = bytearray()
    for m in members:
        offset = len(out)
        body = m.body()
        crc = m.get("crc", zlib.crc32(m.data))
        compressed = m.get("compressed", len(body))
        size = m.get("size", len(m.data))
        flags = m.get("flags", 0)
        local_name = m.get("local_name", m.name)
        local_extra = m.get("local_extra", b"")
        out += struct.pack("<IHHHHHIIIHH", m.get("local_signature", 0x04034B50), 20, flags, m.method, 0, 0x21, crc,
                           compressed, size, m.get("local_name_length", len(local_name)),
                           len(local_extra)) + local_name + local_extra + body
        extra = m.get("central_extra", b"")
        note = m.get("comment", b"")
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, flags, m.method, 0, 0x21, crc,
                               compressed, size, m.get("name_length", len(m.name)), len(extra), len(note), 0, 0, 0,
                               m.get("offset", offset)) + m.name + extra + note
    out += between
    start = len(out)
    out += central
    count = len(members) if total is None else total
    out += struct.pack("<IHHHHIIH", 0x06054B50, disk, directory_disk, count, count,
                       len(central) if directory_size is None else directory_size,
                       start if directory_offset is None else directory_offset, len(comment)) + comment
    return bytes(out)
