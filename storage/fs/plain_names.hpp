#pragma once
// The two text rules for names the system joins to its own directories.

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

}  // namespace tolo
