/*
 * Reads the fixed fields of one tar header block and the records of pax data, giving a value or a
 * refusal for each. The flavor from read_tar_magic goes into tar_entry_name, where it decides
 * whether a prefix counts. Fields are cut at fixed offsets, so callers must hand over a full
 * 512-byte block. Octal fields and decimal pax lengths share one number parser, and nothing is
 * kept between calls.
 */
#include "platform/archive/tar_header.hpp"

#include <limits>

#include "platform/unicode.hpp"

namespace tolo {
namespace {

// An unsigned number as the standard integer parsers read it: an optional
// '+', then at least one digit of the base, nothing else, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Works for bases up to 10, as digits run upward from '0'; base 8 stops before '8'.
    if (c < '0' || c >= static_cast<char>('0' + base)) return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Rearranged so that the test itself cannot overflow: it refuses exactly when value * base +
    // digit would pass 64 bits.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Without a zero byte the whole field is kept, as for a name that fills all 100 bytes.
std::string_view up_to_zero(std::string_view field) { return field.substr(0, field.find('\0')); }

}  // namespace

Result<std::uint64_t> parse_tar_octal(std::string_view field, std::string_view name) {
  // The explicit length 2 keeps the leading zero byte in the search set; without it the set would
  // be empty. "0000644" and a zero byte read as 420.
  const std::string_view text = field.substr(0, field.find_first_of(std::string_view("\0 ", 2)));
  if (text.empty()) return 0;
  if (!is_valid_utf8(text)) return fail(ErrorCode::integrity_mismatch, "tar {} field is not ASCII octal", name);
  const auto value = parse_unsigned(text, 8);
  if (!value) return fail(ErrorCode::integrity_mismatch, "tar {} field {} is not octal", name, quoted(text));
  return *value;
}

Result<void> check_tar_checksum(std::string_view header) {
  const std::uint64_t stated = TOLO_TRY(parse_tar_octal(kTarChecksum.view(header), "checksum"));
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    const bool in_checksum = i >= kTarChecksum.offset && i < kTarChecksum.offset + kTarChecksum.width;
    // A block of 512 zero bytes states 0 but sums to 8 * 32 = 256, so it is refused here.
    const char byte = in_checksum ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(byte);
    // The sums part by 256 at each byte from 0x80 up: 0xE9 adds 233 to one and -23 to the other.
    signed_sum += static_cast<signed char>(byte);
  }
  // A negative sum must not reach the cast, which would wrap it to a huge number.
  if (stated == unsigned_sum || (signed_sum >= 0 && stated == static_cast<std::uint64_t>(signed_sum))) return {};
  return fail(ErrorCode::integrity_mismatch, "tar header checksum mismatch: stated {}, computed {}", stated,
              unsigned_sum);
}

Result<TarFlavor> read_tar_magic(std::string_view header) {
  const std::string_view magic = kTarMagic.view(header);
  if (magic.substr(0, 5) == "ustar") {
    if (magic[5] == '\0') return TarFlavor::posix_ustar;
    if (magic[5] == ' ') return TarFlavor::gnu;
  }
  return fail(ErrorCode::integrity_mismatch, "tar magic {} is neither POSIX ustar nor GNU tar",
              quoted(lossy_utf8(magic)));
}

Result<std::string> tar_text_field(std::string_view field, std::string_view name) {
  const std::string_view text = up_to_zero(field);
  if (!is_valid_utf8(text)) return fail(ErrorCode::integrity_mismatch, "tar {} field is not valid UTF-8", name);
  return std::string(text);
}

Result<std::string> tar_entry_name(std::string_view header, TarFlavor flavor) {
  std::string name = TOLO_TRY(tar_text_field(kTarName.view(header), "name"));
  if (flavor != TarFlavor::posix_ustar) return name;
  const std::string prefix = TOLO_TRY(tar_text_field(kTarPrefix.view(header), "prefix"));
  if (prefix.empty()) return name;
  return prefix + "/" + name;
}

Result<std::vector<std::string>> parse_pax_keys(std::string_view content) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::string_view rest = content.substr(start);
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail(ErrorCode::integrity_mismatch, "a pax record has no length field");
    const std::string_view length_text = rest.substr(0, blank);
    if (!is_valid_utf8(length_text)) return fail(ErrorCode::integrity_mismatch, "a pax record length is not text");
    const auto length = parse_unsigned(length_text, 10);
    if (!length)
      return fail(ErrorCode::integrity_mismatch, "a pax record length {} is not a number", quoted(length_text));
    // The lower bound leaves at least one byte after the blank, so the loop moves on; the upper
    // one keeps the record inside the content and the casts below lossless.
    if (*length <= blank + 1 || *length > rest.size())
      return fail(ErrorCode::integrity_mismatch, "a pax record claims {} bytes, which does not fit what remains",
                  *length);
    const std::string_view record = rest.substr(0, static_cast<std::size_t>(*length));
    const std::string_view body = record.substr(blank + 1);
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos) return fail(ErrorCode::integrity_mismatch, "a pax record has no key");
    keys.push_back(lossy_utf8(body.substr(0, equals)));
    // The length counts its own digits, the blank and the line end: "11 path=ab\n" is 11 bytes,
    // gives the key "path" and moves start by 11.
    start += static_cast<std::size_t>(*length);
  }
  return keys;
}

}  // namespace tolo
