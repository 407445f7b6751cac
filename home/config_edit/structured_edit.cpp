#include "home/config_edit/structured_edit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "home/config_edit/path_extension.hpp"
#include "platform/config_text/json_root_editor.hpp"
#include "platform/config_text/line_ends.hpp"
#include "platform/config_text/toml_document.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/unicode.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {
namespace {

constexpr std::string_view kTomlParser = "toml/1";


bool json_with_comments(std::string_view relative_path) { return path_extension(relative_path) == "jsonc"; }

std::unexpected<ProtocolError> named_mismatch(std::string_view cause) {
  return std::unexpected(forward_plan_mismatch_error(cause));
}

// What the JSON reader found wrong and where; a depth found on the tree
// has no place of its own.
std::string json_error_text(const json::ReadError& error) {
  return error.bound == json::Bound::depth && error.offset == 0 ? error.message : error.display();
}

std::string_view syntax_name(std::string_view relative_path, bool toml) {
  if (toml) return "TOML";
  return json_with_comments(relative_path) ? "JSON with comments" : "JSON";
}

// Where the TOML reader stopped: the line and the column of the byte it
// could not take, counted as the JSON reader counts them.
std::string toml_error_text(std::string_view text, const config_text::TomlError& error) {
  const std::size_t offset = std::min(error.offset, text.size());
  const std::size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  const std::size_t column = line_start == std::string_view::npos || offset == 0 ? offset + 1 : offset - line_start;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  return fmt::format("{} at line {} column {}", error.message, line, column);
}

// Why the user's file at the path cannot be read, the stale refusal first:
// it is not UTF-8, or not a document of its kind, named with where it stops
// being one, so that the user can mend it. What mends it then: the same
// plan again, or, for a contribution (planned against the bytes the file
// holds), a bundle planned against the mended ones.
std::unexpected<ProtocolError> unreadable_host(std::string_view relative_path, std::string why, bool contributing) {
  return file_to_mend(
      fmt::format("{} {}, so {}; no effect was made", relative_path, why,
                  contributing ? "the contribution cannot be merged into it"
                               : "the keys this provider owns there cannot be withdrawn"),
      contributing ? fmt::format("plan again with a bundle whose contribution to {} is planned against its mended bytes",
                                 relative_path)
                   : std::string("run the same plan-operation again"));
}

// Why the bundle's contribution document cannot give its key an item, and
// the bundle that would.
std::unexpected<ProtocolError> unfit_contribution(std::string_view relative_path, std::string_view key,
                                                  std::string why, bool toml) {
  return named_mismatch(fmt::format("the bundle's {} {}; no effect was made; plan again with a bundle whose {} gives {} {}",
                                    relative_path, why, relative_path, key, toml ? "a table" : "a JSON object"));
}

// The bundle's contribution document as text: at most 4 MiB of UTF-8.
ProtocolResult<std::string_view> valid_document_text(std::string_view relative_path, std::string_view key,
                                                     std::string_view bytes) {
  const bool toml = contribution_parser_for_path(relative_path) == std::string_view(kTomlParser);
  if (bytes.size() > structured_limits::max_document_bytes)
    return unfit_contribution(relative_path, key,
                              fmt::format("is {} bytes, more than the {} bytes a document may be", bytes.size(),
                                          structured_limits::max_document_bytes),
                              toml);
  if (const std::size_t invalid = first_invalid_utf8(bytes); invalid != bytes.size())
    return unfit_contribution(relative_path, key,
                              fmt::format("is not UTF-8: invalid UTF-8 sequence at byte {}", invalid), toml);
  return bytes;
}

std::string_view json_kind_name(const json::Value& value) {
  if (value.is_array()) return "an array";
  if (value.is_string()) return "a string";
  if (value.is_object()) return "an object";
  if (value.is_null()) return "null";
  if (value.is_bool()) return "a boolean";
  return "a number";
}

std::string_view toml_kind_name(config_text::TomlItemKind kind) {
  switch (kind) {
    case config_text::TomlItemKind::array_of_tables: return "an array of tables";
    case config_text::TomlItemKind::value: return "a value that is not a table";
    default: break;
  }
  return "a table";
}

json::ReadOptions json_syntax(std::string_view relative_path) {
  const bool relaxed = json_with_comments(relative_path);
  return json::ReadOptions{.max_bytes = structured_limits::max_document_bytes,
                           // The reader counts the root's own level; the
                           // exact bound is checked on the tree.
                           .max_depth = structured_limits::max_json_depth + 1,
                           .duplicates = json::Duplicates::Refuse,
                           .comments = relaxed,
                           .trailing_commas = relaxed};
}

// No value deeper than `max_json_depth` levels below the root.
bool within_depth(const json::Value& value, std::size_t depth) {
  if (depth > structured_limits::max_json_depth) return false;
  if (value.is_array())
    for (const json::Value& item : value.as_array())
      if (!within_depth(item, depth + 1)) return false;
  if (value.is_object())
    for (const json::Member& member : value.as_object())
      if (!within_depth(member.value, depth + 1)) return false;
  return true;
}

// The tree of a JSON document held to every bound a later read of it
// holds it to: the reader's size, nesting and value count, then the exact
// depth below the root, which the reader, counting containers only, cannot
// see for a scalar. A failure is the reader's, whose `bound` names the
// bound it went past, or none for text that is not JSON under the path's
// rules.
std::expected<json::Value, json::ReadError> bounded_json_tree(std::string_view text, std::string_view relative_path) {
  json::ReadOptions options = json_syntax(relative_path);
  options.max_values = structured_limits::max_json_values;
  auto root = json::read(text, options);
  if (!root) return std::unexpected(std::move(root).error());
  if (!within_depth(*root, 0))
    return std::unexpected(json::ReadError{.message = fmt::format("a value nests more than {} levels below the root",
                                                                  structured_limits::max_json_depth),
                                           .bound = json::Bound::depth});
  return std::move(*root);
}

// A result that its next read would refuse for one of its bounds is refused
// by name: written, the file could never be read again to take the change
// back. Anything else a read refuses means the edit went wrong, and gets
// the plain stale refusal.
ProtocolResult<void> readable_again(std::string_view relative_path, bool toml, std::string_view text) {
  const auto beyond = [&](std::string breach) -> ProtocolResult<void> {
    return refuse(ReasonCode::stale,
                  "{} would {} after this change, and a file beyond that limit could not be read again to take the "
                  "change back; no effect was made",
                  relative_path, breach);
  };
  if (text.size() > structured_limits::max_document_bytes)
    return beyond(fmt::format("be {} bytes, more than the {} bytes", text.size(),
                              structured_limits::max_document_bytes));
  TOLO_TRY_VOID(valid_contribution_text(text));
  if (toml) {
    if (!config_text::TomlDocument::parse(text, structured_limits::max_toml_depth)) return plan_mismatch();
    return {};
  }
  const auto root = bounded_json_tree(text, relative_path);
  if (root && root->is_object()) return {};
  if (!root && root.error().bound == json::Bound::values)
    return beyond(fmt::format("hold more than {} JSON values", structured_limits::max_json_values));
  if (!root && root.error().bound == json::Bound::depth)
    return beyond(fmt::format("nest a value more than {} levels below its root", structured_limits::max_json_depth));
  return plan_mismatch();
}

// A file the user grew past a bound since the provider last wrote it is
// refused by name: it can be neither read nor edited until it is back
// within the bound, and only its owner can put it back.
std::unexpected<ProtocolError> past_bound(std::string_view relative_path, std::string_view breach, bool withdrawing) {
  return refuse(ReasonCode::stale,
                "{}; {} {} this provider reads in a file it shares, so {}; no effect was made; once the file is back "
                "within that limit, plan and apply the change again",
                forward_plan_mismatch_error().message, relative_path, breach,
                withdrawing ? "the keys it owns there cannot be withdrawn" : "it cannot be edited");
}

// The current text of a host, refused by name when it is larger than a
// document may be or not text.
ProtocolResult<std::string_view> current_text(std::string_view relative_path, std::string_view bytes,
                                              bool withdrawing, bool contributing) {
  if (bytes.size() > structured_limits::max_document_bytes)
    return past_bound(relative_path,
                      fmt::format("is {} bytes, more than the {} bytes", bytes.size(),
                                  structured_limits::max_document_bytes),
                      withdrawing);
  if (const std::size_t invalid = first_invalid_utf8(bytes); invalid != bytes.size())
    return unreadable_host(relative_path, fmt::format("is not UTF-8: invalid UTF-8 sequence at byte {}", invalid),
                           contributing);
  return bytes;
}

// The tree of a host's current text, refused by name when it holds more
// values or nests deeper than a document may, or does not read as one.
ProtocolResult<json::Value> current_json(std::string_view relative_path, std::string_view text, bool withdrawing,
                                         bool contributing) {
  auto root = bounded_json_tree(text, relative_path);
  if (!root && root.error().bound == json::Bound::values)
    return past_bound(relative_path,
                      fmt::format("holds more than {} JSON values, more than", structured_limits::max_json_values),
                      withdrawing);
  if (!root && root.error().bound == json::Bound::depth)
    return past_bound(relative_path,
                      fmt::format("nests a value more than {} levels below its root, deeper than",
                                  structured_limits::max_json_depth),
                      withdrawing);
  if (!root)
    return unreadable_host(relative_path,
                           fmt::format("does not parse as {}: {}", syntax_name(relative_path, false),
                                       json_error_text(root.error())),
                           contributing);
  if (!root->is_object()) return unreadable_host(relative_path, "does not hold a JSON object", contributing);
  return std::move(*root);
}

const json::Member* first_member(const json::Object& object, std::string_view name) {
  for (const json::Member& member : object.members)
    if (member.key == name) return &member;
  return nullptr;
}

// Withdrawing and contributing are two edits, each of the text the one
// before it printed: what a contribution adds is then exactly what a later
// withdrawal of the same key takes out, whatever the file held before.
ProtocolResult<std::string> merge_toml(std::string_view relative_path, std::optional<std::string_view> current,
                                       std::optional<ContributionDocument> contribution,
                                       const std::vector<std::string>& owned_keys) {
  const bool withdrawing = !owned_keys.empty();
  std::string text(current ? TOLO_TRY(current_text(relative_path, *current, withdrawing, contribution.has_value()))
                           : std::string_view());
  auto document = config_text::TomlDocument::parse(text, structured_limits::max_toml_depth);
  if (!document)
    return unreadable_host(relative_path, "does not parse as TOML: " + toml_error_text(text, document.error()),
                           contribution.has_value());
  bool withdrawn = false;
  for (const std::string& key : owned_keys) withdrawn = document->remove(key) || withdrawn;
  if (withdrawn) {
    text = document->print();
    document = config_text::TomlDocument::parse(text, structured_limits::max_toml_depth);
    if (!document) return plan_mismatch();
  }
  if (contribution) {
    const std::string_view key = contribution->ownership_key;
    TOLO_TRY(valid_ownership_key(key));
    const std::string_view source_text = TOLO_TRY(valid_document_text(relative_path, key, contribution->bytes));
    auto source = config_text::TomlDocument::parse(source_text, structured_limits::max_toml_depth);
    if (!source)
      return unfit_contribution(relative_path, key,
                                "does not parse as TOML: " + toml_error_text(source_text, source.error()), true);
    const auto kind = source->item_kind(key);
    if (kind == config_text::TomlItemKind::absent)
      return unfit_contribution(relative_path, key,
                                fmt::format("has no top-level {}, the key its contribution owns", key), true);
    if (kind != config_text::TomlItemKind::table && kind != config_text::TomlItemKind::inline_table)
      return unfit_contribution(relative_path, key, fmt::format("gives {} {}", key, toml_kind_name(kind)), true);
    document->put(key, *source);
    text = document->print();
  }
  return text;
}

// A file made for a contribution: the key alone, its value on lines of its
// own when it is spread over lines.
std::string new_json_file(std::string_view key, std::string_view value, std::string_view indent) {
  std::string out = "{";
  const auto line_end = config_text::first_line_end(value);
  if (line_end) out.append(*line_end).append(indent);
  json::write_string(key, out);
  out.append(": ").append(value);
  if (line_end) out.append(*line_end);
  return out.append("}");
}

ProtocolResult<std::string> merge_json(std::string_view relative_path, std::optional<std::string_view> current,
                                       std::optional<ContributionDocument> contribution,
                                       const std::vector<std::string>& owned_keys) {
  const bool withdrawing = !owned_keys.empty();
  const bool contributing = contribution.has_value();
  std::string text(current ? TOLO_TRY(current_text(relative_path, *current, withdrawing, contributing))
                           : std::string_view("{}"));
  json::Value root = TOLO_TRY(current_json(relative_path, text, withdrawing, contributing));
  bool withdrawn = false;
  for (const std::string& key : owned_keys) withdrawn = withdrawn || root.as_object().contains(key);
  if (withdrawn) {
    config_text::JsonRootEditor editor(text, root);
    for (const std::string& key : owned_keys) editor.remove(key);
    text = editor.text();
    root = TOLO_TRY(parse_json_document(text, relative_path));
  }
  if (contribution) {
    const std::string_view key = contribution->ownership_key;
    TOLO_TRY(valid_ownership_key(key));
    const std::string_view source = TOLO_TRY(valid_document_text(relative_path, key, contribution->bytes));
    const auto document = bounded_json_tree(source, relative_path);
    if (!document)
      return unfit_contribution(relative_path, key,
                                fmt::format("does not parse as {}: {}", syntax_name(relative_path, false),
                                            json_error_text(document.error())),
                                false);
    if (!document->is_object()) return unfit_contribution(relative_path, key, "does not hold a JSON object", false);
    const json::Member* member = first_member(document->as_object(), key);
    if (!member)
      return unfit_contribution(relative_path, key,
                                fmt::format("has no top-level member {}, the key its contribution owns", key), false);
    if (!member->value.is_object())
      return unfit_contribution(relative_path, key, fmt::format("gives {} {}", key, json_kind_name(member->value)),
                                false);
    const auto line_indent = config_text::line_indent(source, member->key_begin);
    const std::string_view indent = line_indent ? *line_indent : std::string_view("  ");
    const std::string_view value = source.substr(member->value.begin, member->value.end - member->value.begin);
    if (current) {
      config_text::JsonRootEditor editor(text, root);
      editor.put(contribution->ownership_key, value, indent);
      text = editor.text();
    } else {
      text = new_json_file(contribution->ownership_key, value, indent);
    }
  }
  return text;
}

}  // namespace

ProtocolError forward_plan_mismatch_error() {
  return ProtocolError::coded(ReasonCode::stale,
                              "forward configuration requires the original bound plan and unchanged owned state");
}

ProtocolError forward_plan_mismatch_error(std::string_view cause) {
  ProtocolError error = forward_plan_mismatch_error();
  error.add(std::string(cause));
  return error;
}

ProtocolError bound_member_mismatch(std::string_view member, bool absent) {
  return forward_plan_mismatch_error(absent ? fmt::format("the plan has no {}", member)
                                            : fmt::format("the plan's {} differs from this apply's", member));
}

std::unexpected<ProtocolError> file_to_mend(std::string_view cause, std::string_view then) {
  ProtocolError error = forward_plan_mismatch_error(cause);
  error.way_out = Clause{fmt::format("once the file is mended, {}", then)};
  error.mark = FailureMark::file_to_mend;
  return std::unexpected(std::move(error));
}

ProtocolResult<void> valid_ownership_key(std::string_view key) {
  if (key.empty() || key.size() > structured_limits::max_key_bytes || !is_valid_utf8(key)) return plan_mismatch();
  std::size_t pos = 0;
  while (pos < key.size()) {
    const char32_t cp = next_code_point(key, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return plan_mismatch();
  }
  return {};
}

ProtocolResult<std::string_view> valid_contribution_text(std::string_view bytes) {
  if (bytes.size() > structured_limits::max_document_bytes || !is_valid_utf8(bytes)) return plan_mismatch();
  return bytes;
}

ProtocolResult<json::Value> parse_json_document(std::string_view text, std::string_view relative_path) {
  auto root = bounded_json_tree(text, relative_path);
  if (!root || !root->is_object()) return plan_mismatch();
  return std::move(*root);
}

const json::Value* take_json_property(const json::Object& object, std::string_view name) {
  const json::Member* member = first_member(object, name);
  return member ? &member->value : nullptr;
}

ProtocolResult<std::string> merge_contribution(std::string_view relative_path, std::optional<std::string_view> current,
                                               std::optional<ContributionDocument> contribution,
                                               const std::vector<std::string>& owned_keys) {
  if (owned_keys.size() > structured_limits::max_owned_keys) return plan_mismatch();
  for (const std::string& key : owned_keys) TOLO_TRY(valid_ownership_key(key));
  const auto parser = contribution_parser_for_path(relative_path);
  if (!parser) return plan_mismatch();
  const bool toml = *parser == kTomlParser;
  std::string out = toml ? TOLO_TRY(merge_toml(relative_path, current, contribution, owned_keys))
                         : TOLO_TRY(merge_json(relative_path, current, contribution, owned_keys));
  TOLO_TRY_VOID(readable_again(relative_path, toml, out));
  return out;
}

ProtocolResult<DesiredFile> forward_contribution_file(std::string_view relative_path, std::optional<FileImage> current,
                                                      std::optional<FileImage> declared,
                                                      const ContributionClaim& claim,
                                                      const std::optional<std::vector<std::string>>& owned_keys,
                                                      bool recorded) {
  if (!valid_ownership_key(claim.ownership_key))
    return named_mismatch(fmt::format(
        "the bundle's contribution to {} names an ownership key this provider cannot own (1 to {} bytes of UTF-8 "
        "without control characters); no effect was made; plan again with a bundle whose contribution names one",
        relative_path, structured_limits::max_key_bytes));
  const auto parser = contribution_parser_for_path(relative_path);
  if (!parser)
    return named_mismatch(fmt::format(
        "{} takes no contribution: only a file named .json, .jsonc or .toml does; no effect was made; plan again "
        "with a bundle that declares {} without one",
        relative_path, relative_path));
  if (claim.parser_id != *parser)
    return named_mismatch(fmt::format(
        "the bundle's contribution to {} names the parser {}, and that file takes {}; no effect was made; plan again "
        "with a bundle whose contribution names {}",
        relative_path, claim.parser_id, *parser, *parser));
  std::string_view planned_against;
  if (!current && !claim.host_digest.is_null())
    planned_against = "a file that does not exist now";
  else if (current && claim.host_digest.is_null())
    planned_against = "no file, and the file exists now";
  else if (current && (!claim.host_digest.is_string() ||
                       claim.host_digest.as_string() != sha256_prefixed_hex(current->bytes)))
    planned_against = "other bytes than the file holds now";
  if (!planned_against.empty())
    return named_mismatch(fmt::format(
        "the bundle's contribution to {} was planned against {}; no effect was made; plan again with a bundle whose "
        "contribution is planned against {} as it stands",
        relative_path, planned_against, relative_path));
  // A path written whole (recorded without keys, or with the record's
  // empty list that says "owned whole") cannot become a contribution host.
  if (recorded && (!owned_keys || owned_keys->empty()))
    return named_mismatch(fmt::format(
        "this provider recorded writing {} whole, so no contribution can own a key of it; no effect was made; plan "
        "again with a bundle that declares {} whole",
        relative_path, relative_path));
  if (!declared) return plan_mismatch();
  static const std::vector<std::string> kNone;
  std::string text = TOLO_TRY(merge_contribution(
      relative_path, current ? std::optional<std::string_view>(current->bytes) : std::nullopt,
      ContributionDocument{declared->bytes, claim.ownership_key}, owned_keys ? *owned_keys : kNone));
  const std::uint32_t mode = current ? declared->mode & current->mode : declared->mode;
  return TOLO_TRY_PROTOCOL(make_desired_file(std::move(text), mode));
}

}  // namespace tolo
