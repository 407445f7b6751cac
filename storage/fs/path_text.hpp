#pragma once
// Lexical helpers for path texts: splitting into components, joining, the
// parent and the last name, and whole-component prefix stripping. Nothing
// here touches the disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolo {

// The components of a path: a leading "/" is a component of its own, empty
// components (repeated or trailing separators) are dropped, and a "."
// component is dropped except as the very first component of a relative
// path. ".." is kept.
std::vector<std::string_view> path_components(std::string_view path);

// Components joined back: "/" then the rest separated by "/".
std::string join_components(const std::vector<std::string_view>& components);

// `base` "/" `name`, with no doubled separator when `base` ends in "/".
std::string join_path(std::string_view base, std::string_view name);

// The absolute path without repeated separators and "." components; ".."
// components are kept and so is a trailing separator.
std::string lexically_normal(std::string_view absolute);

// The path without its last component when that component is a name, "."
// or ".."; none for "/" and the empty text. A single relative name has the
// empty parent.
std::optional<std::string> parent_path(std::string_view path);

// The last component when it is a normal name (not "/", "." or "..").
std::optional<std::string_view> file_name(std::string_view path);

// The components of `path` below `root`, compared whole component by
// component; none when `path` is neither `root` nor beneath it.
std::optional<std::vector<std::string_view>> strip_path_prefix(std::string_view path, std::string_view root);

}  // namespace tolo
