/*
 * Adapts the platform's strict JSON decoder to the forward engine's field tables, with readers
 * whose bool a visitor can return so that one bad value fails the record.
 */
#include "forward/records/strict_record.hpp"

#include "platform/json/strict_record.hpp"

namespace tolo::forward {

bool decode_strict_record(const json::Value& value, std::span<const RecordField> fields,
                          const std::function<bool(std::size_t, const json::Value&)>& visit) {
  // Kept in the order of fields, so the index handed to visit also indexes the caller's table.
  std::vector<json::StrictField> shape;
  shape.reserve(fields.size());
  for (const RecordField& field : fields) shape.push_back(json::StrictField{field.name, field.required});
  return json::decode_strict_record(value, json::StrictShape{shape}, visit);
}

bool read_text(const json::Value& value, std::string& out) { return json::read_strict_text(value, out); }

bool read_optional_text(const json::Value& value, std::optional<std::string>& out) {
  return json::read_strict_optional_text(value, out);
}

bool read_text_list(const json::Value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  // Collected apart from out, so a list such as ["a", 1] fails at its second element and leaves
  // out as it was; an empty array succeeds and empties out.
  std::vector<std::string> texts;
  texts.reserve(value.as_array().size());
  for (const json::Value& element : value.as_array()) {
    if (!element.is_string()) return false;
    texts.push_back(element.as_string());
  }
  out = std::move(texts);
  return true;
}

bool read_u64(const json::Value& value, std::uint64_t& out) { return json::read_strict_u64(value, out); }

bool read_u32(const json::Value& value, std::uint32_t& out) { return json::read_strict_u32(value, out); }

}  // namespace tolo::forward
