#pragma once
// The fields of a 512-byte tar header in the POSIX ustar and GNU forms, and
// the keys of pax extended header records. Numeric fields are octal text
// only; a base-256 number is refused as not octal. Every refusal is
// integrity_mismatch.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::size_t kTarBlock = 512;

enum class TarFlavor : std::uint8_t { posix_ustar, gnu };

// The header's fields (offset, width) as this reader uses them.
struct TarField {
  std::size_t offset;
  std::size_t width;
  std::string_view view(std::string_view header) const { return header.substr(offset, width); }
};
inline constexpr TarField kTarName{0, 100};
inline constexpr TarField kTarMode{100, 8};
inline constexpr TarField kTarSize{124, 12};
inline constexpr TarField kTarChecksum{148, 8};
inline constexpr std::size_t kTarTypeflag = 156;
inline constexpr TarField kTarMagic{257, 6};
inline constexpr TarField kTarPrefix{345, 155};

// The field's text up to its first zero byte or blank, read as an unsigned
// octal number with an optional '+'; an empty text is 0. `name` names the
// field in the refusals "tar {name} field is not ASCII octal" and
// "tar {name} field {text} is not octal".
Result<std::uint64_t> parse_tar_octal(std::string_view field, std::string_view name);

// The stated checksum must equal the sum of the header's bytes, its own
// eight counted as blanks, taken as unsigned or (as some old writers did)
// as signed bytes.
Result<void> check_tar_checksum(std::string_view header);

// "ustar" and a zero byte is POSIX ustar, "ustar" and a blank GNU.
Result<TarFlavor> read_tar_magic(std::string_view header);

// The field's bytes up to its first zero byte, which must be UTF-8.
Result<std::string> tar_text_field(std::string_view field, std::string_view name);

// The name field, joined after the prefix field and a '/' in a POSIX ustar
// header whose prefix is not empty; GNU headers use no prefix.
Result<std::string> tar_entry_name(std::string_view header, TarFlavor flavor);

// The keys of the records of a pax extended header, in order ("{length}
// {key}={value}\n" each); a key is shown with invalid UTF-8 replaced.
Result<std::vector<std::string>> parse_pax_keys(std::string_view content);

}  // namespace tolo
