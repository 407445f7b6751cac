#pragma once
// The text rules for names and relative paths the system joins to a
// directory it works beneath.

#include <cstddef>
#include <string_view>

namespace tolo {

// One file name usable in any of the system's directories: not empty, no
// "/", ":" or "\", and not ending in a blank or "." (so "." and ".." are
// refused). A leading dot is allowed.
bool is_plain_name(std::string_view text);

// A relative path that stays beneath the directory it is joined to: not
// empty, no ":" or "\", and every component a name, where repeated and
// trailing separators and "." components after the first are ignored.
// A leading "/", a first component "." and any ".." make it not plain.
bool is_plain_relative_path(std::string_view text);

// The strict form every recorded or declared relative path takes: not empty,
// no NUL, and every "/"-separated segment a name other than "." and ".."
// (so no leading, repeated or trailing "/"), each at most
// `max_segment_bytes` long.
bool is_strict_relative_path(std::string_view text,
                             std::size_t max_segment_bytes = std::string_view::npos);

// Exactly one entry name beneath a directory: not empty, no "/" or NUL, and
// not "." or "..", so an open of it can never leave the directory.
bool is_single_entry_name(std::string_view text);

}  // namespace tolo
