/*
 * Joins two accounts of what the provider wrote: the state file's list of written paths and the
 * record of top-level keys per path. The record is read first, then the state is matched against
 * the descriptor and target, then the two are compared, and only then are entries built. A written
 * path with a record member becomes a contribution, any other a whole file. One doubtful path or
 * key turns the entire statement into null, so a reader never gets a partial list.
 */
#include "home/written_fields/configuration_ownership.hpp"

#include <algorithm>
#include <map>

#include "home/config_edit/path_extension.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/json/reader.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/stable_read.hpp"

namespace tolo {

namespace {

// A control character: below U+0020, or U+007F to U+009F. The text must be
// valid UTF-8 (every JSON string read here is).
bool has_control_character(std::string_view text) {
  // Works on code points because bytes 0x80 to 0x9F also occur inside ordinary characters: "À" is
  // C3 80, yet only U+0080 itself is a control character.
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A sequence length of 0 counts as a control character, so the callers refuse such text and
    // nothing is decoded at that position.
    if (utf8_sequence_length(text.substr(pos)) == 0) return true;
    const char32_t cp = next_code_point(text, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

// The record read strictly: an object of entries (a list of keys, or an
// entry that keeps more) with only JSON white space around it, no path
// twice, at most 8192 paths. None when the record is malformed or ambiguous.
std::optional<RecordedFields> parse_recorded_fields(std::string_view text) {
  // The byte limit is the text's own size, so length alone is no reason to refuse here. KeepAll
  // leaves repeated keys in the object for the checks below to find; KeepLast would silently
  // settle on one of them.
  const json::ReadOptions options{.max_bytes = text.size(), .max_depth = 128, .duplicates = json::Duplicates::KeepAll};
  auto document = json::read(text, options);
  if (!document || !document->is_object()) return std::nullopt;
  const json::Object& object = document->as_object();
  if (object.size() > ownership_limits::max_paths || object.has_duplicate_keys()) return std::nullopt;
  RecordedFields record;
  for (const auto& member : object) {
    // The outer check sees only repeated paths; an entry in object form can repeat its own
    // members, so it is checked separately.
    if (member.value.is_object() && member.value.as_object().has_duplicate_keys()) return std::nullopt;
    auto owned = owned_fields_from_json(member.value);
    if (!owned) return std::nullopt;
    record.emplace_back(member.key, std::move(owned->keys));
  }
  return record;
}

// Carries the same four members as a contribution, with a null parser and no keys, so readers meet
// one shape.
json::Value whole_entry(const std::string& path) {
  json::Object entry;
  entry.push("path", path);
  entry.push("ownership", "whole");
  entry.push("parser_id", nullptr);
  entry.push("ownership_keys", json::Array{});
  return json::Value(std::move(entry));
}

// Takes the keys by value because it sorts and then moves them. Keys "b", "a" come out as ["a",
// "b"]; "a", "b", "a" sorts to "a", "a", "b", where the equal neighbours give none. An empty key
// list or a path without a contribution parser gives none too, and the caller then answers null.
std::optional<json::Value> contribution_entry(const std::string& path, std::vector<std::string> keys) {
  if (keys.empty() || keys.size() > ownership_limits::max_keys || !valid_top_level_keys(keys)) return std::nullopt;
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;
  const std::optional<std::string_view> parser = contribution_parser_for_path(path);
  if (!parser) return std::nullopt;
  json::Array sorted;
  for (auto& key : keys) sorted.emplace_back(std::move(key));
  json::Object entry;
  entry.push("path", path);
  entry.push("ownership", "contribution");
  entry.push("parser_id", *parser);
  entry.push("ownership_keys", std::move(sorted));
  return json::Value(std::move(entry));
}

}  // namespace

bool valid_recorded_path(std::string_view path) {
  // UTF-8 is checked first because the control character scan on the next line relies on it.
  // Lengths count bytes, not characters.
  if (path.empty() || path.size() > ownership_limits::max_path_bytes || !is_valid_utf8(path)) return false;
  if (has_control_character(path) || path.find_first_of(":\\") != std::string_view::npos) return false;
  return is_strict_relative_path(path, ownership_limits::max_component_bytes);
}

// True for an empty list, so contribution_entry tests for emptiness itself.
bool valid_top_level_keys(const std::vector<std::string>& keys) {
  return std::all_of(keys.begin(), keys.end(), [](const std::string& key) {
    return !key.empty() && key.size() <= ownership_limits::max_key_bytes && !has_control_character(key);
  });
}

// Looks in one direction only: a written path without a record member is normal and is reported as
// a whole file.
bool has_unrecorded_path(const RecordedFields& record, const std::set<std::string, std::less<>>& written) {
  return std::any_of(record.begin(), record.end(), [&](const auto& member) { return !written.contains(member.first); });
}

json::Value derive_configuration_ownership(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           const LoadedProviderState& loaded) {
  // The read error is dropped here; callers that must tell it from untrusted records use
  // read_configuration_ownership.
  auto ownership = read_configuration_ownership(descriptor, target_root, loaded);
  return ownership ? std::move(*ownership) : json::Value(nullptr);
}

Result<json::Value> read_configuration_ownership(const HarnessDescriptor& descriptor, std::string_view target_root,
                                                 const LoadedProviderState& loaded) {
  auto observed = read_file_stably(target_root, written_fields_relative_path(descriptor));
  if (!observed) return std::unexpected(std::move(observed).error());
  RecordedFields record;
  // With no file the record stays empty, just as for "{}"; a file that does not parse answers null
  // instead.
  if (observed->file) {
    auto parsed = parse_recorded_fields(observed->content);
    if (!parsed) return nullptr;
    record = std::move(*parsed);
  }

  const ProviderState* state = loaded.current_state();
  // Comes before the null check on state, so that no state and no record entries give an empty
  // array, meaning nothing is owned. Entries without a state contradict each other and give null.
  if (loaded.kind == LoadedProviderState::Kind::absent) return record.empty() ? json::Value(json::Array{}) : nullptr;
  if (!state) return nullptr;

  // The target is compared as exact text, so another spelling of the same directory does not
  // match.
  if (state->provider_id != descriptor.provider_id || state->harness_id != descriptor.harness_id ||
      !is_valid_utf8(target_root) || state->canonical_target != target_root)
    return nullptr;

  if (state->written_paths.size() > ownership_limits::max_paths) return nullptr;
  // The set serves twice: a path listed twice makes it smaller than the list (two against one for
  // "a", "a"), which gives null, and its iteration puts the entries in byte order.
  const std::set<std::string, std::less<>> written(state->written_paths.begin(), state->written_paths.end());
  if (written.size() != state->written_paths.size()) return nullptr;
  if (has_unrecorded_path(record, written)) return nullptr;
  // An absent or empty record counts as empty only where nothing proves it
  // held entries: kept entries naming a written path prove it lost.
  if (record.empty() && TOLO_TRY(kept_fields_prove_record(descriptor, target_root, state->written_paths)))
    return nullptr;

  // Holds views and pointers into record, which must stay unchanged while the map is in use.
  std::map<std::string_view, const std::vector<std::string>*> keys_by_path;
  for (const auto& [path, keys] : record) keys_by_path.emplace(path, &keys);

  json::Array entries;
  for (const auto& path : written) {
    if (!valid_recorded_path(path)) return nullptr;
    auto member = keys_by_path.find(path);
    if (member == keys_by_path.end()) {
      entries.push_back(whole_entry(path));
      continue;
    }
    auto entry = contribution_entry(path, *member->second);
    if (!entry) return nullptr;
    entries.push_back(std::move(*entry));
  }
  return json::Value(std::move(entries));
}

}  // namespace tolo
