/*
 * Reduces the item under one top-level key of a TOML or JSON text to a string that layout does not
 * affect, and hashes that string. owned_key_digests calls owned_key_value_digest for each key,
 * which hashes what owned_key_value_form returns; the form takes the TOML or the JSON route by the
 * path's extension. Nothing is kept between calls, so the text is parsed anew for each key.
 */
#include "home/config_edit/owned_key_value.hpp"

#include "home/config_edit/path_extension.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "platform/config_text/toml_document.hpp"
#include "platform/json/writer.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {

namespace {

// The TOML text with what its formatting alone decides dropped: white
// space and comments outside strings, and empty lines. A string is kept
// whole from its opening quote; a scan that opens one where the grammar
// would not only keeps more, so that more edits count as changes, never
// fewer.
std::string toml_without_layout(std::string_view text) {
  // Each kind of string has its own state because each ends differently: at one quote or three,
  // with backslash escapes only in the two basic kinds.
  enum class In { plain, comment, basic, literal, multi_basic, multi_literal };
  std::string out;
  In in = In::plain;
  const auto at = [&](std::size_t i, std::string_view what) { return text.substr(i, what.size()) == what; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (in) {
      case In::comment:
        if (c != '\n') break;
        in = In::plain;
        // The newline that ends a comment is handled as plain text, so it still separates the
        // lines: "a = 1 # x" followed by "b = 2" becomes "a=1" and "b=2" on two lines.
        [[fallthrough]];
      case In::plain:
        if (c == '#') {
          in = In::comment;
        } else if (c == '\n') {
          if (!out.empty() && out.back() != '\n') out += '\n';
        } else if (c != ' ' && c != '\t' && c != '\r') {
          // Three quotes are tested before one; otherwise they would read as an empty string and a
          // new opening, and a lone quote inside would end the string early.
          if (at(i, R"(""")") || at(i, "'''")) {
            in = c == '"' ? In::multi_basic : In::multi_literal;
            out.append(text.substr(i, 3));
            i += 2;
          } else {
            if (c == '"') in = In::basic;
            if (c == '\'') in = In::literal;
            out += c;
          }
        }
        break;
      case In::basic:
      case In::multi_basic:
        // An escape is copied as a pair, so an escaped quote cannot close the string.
        if (c == '\\' && i + 1 < text.size()) {
          out += c;
          out += text[++i];
        } else if (in == In::basic ? c == '"' : at(i, R"(""")")) {
          out.append(text.substr(i, in == In::basic ? 1 : 3));
          i += in == In::basic ? 0 : 2;
          in = In::plain;
        } else {
          out += c;
        }
        break;
      case In::literal:
      case In::multi_literal:
        if (in == In::literal ? c == '\'' : at(i, "'''")) {
          out.append(text.substr(i, in == In::literal ? 1 : 3));
          i += in == In::literal ? 0 : 2;
          in = In::plain;
        } else {
          out += c;
        }
        break;
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> owned_key_value_form(std::string_view path, std::string_view text, std::string_view key) {
  if (contribution_parser_for_path(path) == std::string_view("toml/1")) {
    auto document = config_text::TomlDocument::parse(text, structured_limits::max_toml_depth);
    if (!document || document->item_kind(key) == config_text::TomlItemKind::absent) return std::nullopt;
    std::vector<std::string> others;
    // The names are copied before any removal, so the document does not change under the loop over
    // its items.
    for (const auto& [name, kind] : document->items())
      if (name != key) others.push_back(name);
    for (const std::string& name : others) document->remove(name);
    return toml_without_layout(document->print());
  }
  // This also fails when the root is not an object, which as_object below relies on.
  auto root = parse_json_document(text, path);
  if (!root) return std::nullopt;
  const json::Value* value = take_json_property(root->as_object(), key);
  if (!value) return std::nullopt;
  if (auto canonical = canonical_json(*value)) return std::move(*canonical);
  // Compact text never begins with a blank, so it cannot pass for a
  // canonical spelling of another value.
  return " " + json::to_compact(*value);
}

std::optional<std::string> owned_key_value_digest(std::string_view path, std::string_view text,
                                                  std::string_view key) {
  auto form = owned_key_value_form(path, text, key);
  if (!form) return std::nullopt;
  return sha256_prefixed_hex(*form);
}

KeyDigests owned_key_digests(std::string_view path, std::string_view text, const std::vector<std::string>& keys) {
  KeyDigests digests;
  // A key without a digest is left out, so a text that does not read gives an empty map, just as
  // one holding none of the keys does.
  for (const std::string& key : keys)
    if (auto digest = owned_key_value_digest(path, text, key)) digests[key] = std::move(*digest);
  return digests;
}

}  // namespace tolo
