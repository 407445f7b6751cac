#pragma once
// Which paths an archive entry may name, and which single names an
// extraction may create: regular files and directories strictly beneath
// the destination, under names every system the program is published for
// can hold.

#include <string>
#include <string_view>

#include "platform/archive/io_error.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The one refusal of a name or of something found in the destination.
inline constexpr std::string_view kDestinationRefusalText =
    "archive destination is not a plain directory or new regular file";

// The entry's path (trailing '/' already removed) unless it is empty,
// absolute, holds a backslash or a NUL byte, carries a drive letter or has
// a ".." piece; every refusal is integrity_mismatch. Empty and "." pieces
// pass: the destination skips them.
Result<std::string> validate_archive_entry_path(std::string_view path);

// The path without its trailing '/' (which mark a directory in an archive).
std::string_view without_trailing_slashes(std::string_view path);

// A second guard on the joined path: no ".." component, and the
// destination's components first.
Result<void> check_inside_destination(std::string_view destination, std::string_view joined);

// One name: UTF-8, not empty, not ending in a blank or '.', no control
// character or any of "*/:<>?\| and not a reserved device name (CON, PRN,
// AUX, NUL, COM1 to COM9, LPT1 to LPT9, COM and LPT with ¹, ² or ³) before
// its first '.', in any letter case.
IoResult<void> check_portable_name(std::string_view name);

}  // namespace tolo
