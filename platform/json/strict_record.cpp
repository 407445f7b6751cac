#include "platform/json/strict_record.hpp"

#include <limits>
#include <vector>

namespace tolo::json {

bool decode_strict_record(const Value& value, const StrictShape& shape,
                          const std::function<bool(std::size_t, const Value&)>& visit) {
  const std::span<const StrictField> fields = shape.fields;
  if (value.is_array()) {
    const Array& items = value.as_array();
    const std::size_t least = shape.min_array_length == 0 ? fields.size() : shape.min_array_length;
    if (items.size() < least || items.size() > fields.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!visit(i, items[i])) return false;
    return true;
  }
  if (!value.is_object()) return false;
  std::vector<bool> seen(fields.size(), false);
  for (const Member& member : value.as_object()) {
    std::size_t field = 0;
    while (field < fields.size() && fields[field].name != member.key) ++field;
    if (field == fields.size()) {
      if (shape.skip_unknown) continue;
      return false;
    }
    if (seen[field]) return false;
    seen[field] = true;
    if (!visit(field, member.value)) return false;
  }
  for (std::size_t field = 0; field < fields.size(); ++field)
    if (fields[field].required && !seen[field]) return false;
  return true;
}

bool read_strict_text(const Value& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.as_string();
  return true;
}

bool read_strict_u64(const Value& value, std::uint64_t& out) {
  if (!value.is_u64()) return false;
  out = value.as_u64();
  return true;
}

bool read_strict_u32(const Value& value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!read_strict_u64(value, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool read_strict_bool(const Value& value, bool& out) {
  if (!value.is_bool()) return false;
  out = value.as_bool();
  return true;
}

bool read_strict_optional_text(const Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read_strict_text(value, text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace tolo::json
