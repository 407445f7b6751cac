/*
 * Fits the strict walk of the record tables to callers that hold a StrictShape, and supplies
 * readers that a visit callback can use on single values. Each reader tests the kind before taking
 * the value, and leaves its output untouched when it gives false.
 */
#include "platform/json/strict_record.hpp"

#include <limits>
#include <vector>

#include "platform/json/record_table.hpp"

namespace tolo::json {

bool decode_strict_record(const Value& value, const StrictShape& shape,
                          const std::function<bool(std::size_t, const Value&)>& visit) {
  std::vector<Field> fields;
  fields.reserve(shape.fields.size());
  for (const StrictField& field : shape.fields) fields.push_back(Field{field.name, field.required});
  // The forms keep their default, so an object and an array are both read.
  const Strict rules{.unknown = shape.skip_unknown ? Unknown::skip : Unknown::refuse,
                     .min_array_length = shape.min_array_length};
  return detail::visit_strict(value, fields, rules, visit);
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
  // 4294967295 passes; 4294967296 is refused here, since the cast below would turn it into 0.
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
