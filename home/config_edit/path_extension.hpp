#pragma once
// The extension of a path's last component, and the structured-configuration
// parser that an extension selects. Shared by the written-fields record, the
// recorded ownership and the structured edits, so that every one of them
// reads "is this a JSON file" the same way.

#include <optional>
#include <string_view>

namespace tolo {

// The text after the last "." of the path's last component. A component of
// "." or "..", a name without a dot and a name whose only dot is its first
// character (".json") have none. Trailing separators are ignored.
std::optional<std::string_view> path_extension(std::string_view path);

// True when the extension is "json" in any mix of ASCII letter case.
bool has_json_extension(std::string_view path);

// The parser a structured contribution to the file must name, chosen by the
// exact extension: "json" and "jsonc" give "json/1", "toml" gives "toml/1";
// any other extension, or none, gives none.
std::optional<std::string_view> contribution_parser_for_path(std::string_view path);

}  // namespace tolo
