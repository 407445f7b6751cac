#pragma once
// The value a shared configuration file holds under a top-level key, in a
// form its formatting does not change, and the digest of it that the
// provider state keeps for each key the provider wrote. A forward change,
// which keeps no backup, compares it before it takes out or writes over the
// key: a value of the user's there must not go.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolo {

// The form, chosen so that the user re-indenting the file, moving its
// members about or adding comments is not a change of the value:
//  - JSON and JSON with comments: the parsed value written as canonical
//    JSON (members sorted, no white space, no comments); a value canonical
//    JSON cannot spell (a floating-point number) is written compact, its
//    members in their order and its numbers as spelt;
//  - TOML: the item's own text (every other top-level item taken out) with
//    the white space and comments outside strings and the empty lines
//    dropped; everything inside a string, a multi-line one included, is
//    kept byte for byte, since there it is the value.
// Any other path (a JSON file by a letter case the contributions do not
// use included) is read as JSON. None when the text does not read, or holds
// no item under `key`.
std::optional<std::string> owned_key_value_form(std::string_view path, std::string_view text, std::string_view key);

// The SHA-256 digest text of that form; none as above.
std::optional<std::string> owned_key_value_digest(std::string_view path, std::string_view text,
                                                  std::string_view key);

// Key -> digest for each of `keys` the text holds.
using KeyDigests = std::map<std::string, std::string, std::less<>>;
KeyDigests owned_key_digests(std::string_view path, std::string_view text, const std::vector<std::string>& keys);

}  // namespace tolo
