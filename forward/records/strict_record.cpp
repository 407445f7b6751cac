#include "forward/records/strict_record.hpp"

#include <limits>

namespace tolo::forward {

bool decode_strict_record(const json::Value& value, std::span<const RecordField> fields,
                          const std::function<bool(std::size_t, const json::Value&)>& visit) {
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.size() != fields.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!visit(i, items[i])) return false;
    return true;
  }
  if (!value.is_object()) return false;
  std::vector<bool> seen(fields.size(), false);
  for (const json::Member& member : value.as_object()) {
    std::size_t field = 0;
    while (field < fields.size() && fields[field].name != member.key) ++field;
    if (field == fields.size() || seen[field]) return false;
    seen[field] = true;
    if (!visit(field, member.value)) return false;
  }
  for (std::size_t field = 0; field < fields.size(); ++field)
    if (fields[field].required && !seen[field]) return false;
  return true;
}

bool read_text(const json::Value& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.as_string();
  return true;
}

bool read_optional_text(const json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.as_string();
  return true;
}

bool read_text_list(const json::Value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  std::vector<std::string> texts;
  texts.reserve(value.as_array().size());
  for (const json::Value& element : value.as_array()) {
    if (!element.is_string()) return false;
    texts.push_back(element.as_string());
  }
  out = std::move(texts);
  return true;
}

bool read_u64(const json::Value& value, std::uint64_t& out) {
  if (!value.is_u64()) return false;
  out = value.as_u64();
  return true;
}

bool read_u32(const json::Value& value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!read_u64(value, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

}  // namespace tolo::forward
