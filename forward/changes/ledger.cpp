/*
 * Converts the written-fields ledger between its JSON text and the in-memory map, strictly on
 * reading, so a caller gets either the whole ledger or none.
 */
#include "forward/changes/ledger.hpp"

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

std::optional<OwnedKeys> parse_ledger(std::string_view text) {
  const json::ReadOptions options{.max_bytes = target_file_limits::max_file_bytes, .max_depth = 128,
                                  .duplicates = json::Duplicates::KeepLast};
  auto document = json::read(text, options);
  if (!document || !document->is_object()) return std::nullopt;
  OwnedKeys ledger;
  for (const json::Member& member : document->as_object().members) {
    // One malformed member rejects the whole text, since dropping it alone would make its path
    // look unrecorded. An empty array is accepted and keeps its path with no keys.
    if (!member.value.is_array()) return std::nullopt;
    std::vector<std::string> keys;
    for (const json::Value& key : member.value.as_array()) {
      if (!key.is_string()) return std::nullopt;
      keys.emplace_back(key.as_string());
    }
    ledger[member.key] = std::move(keys);
  }
  return ledger;
}

std::string encode_ledger(const OwnedKeys& ledger) {
  json::Object object;
  // The path order comes from iterating the map; keys keep their list order, so
  // {"a.json":["y","x"]} comes back with y first.
  for (const auto& [path, keys] : ledger) {
    json::Array list;
    for (const std::string& key : keys) list.emplace_back(key);
    object.push(path, json::Value(std::move(list)));
  }
  return json::to_compact(json::Value(std::move(object)));
}

}  // namespace tolo::forward
