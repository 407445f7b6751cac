/*
 * Walks a JSON object or array against a list of fields and hands each field's index and value to
 * a callback, which does the decoding. Object members are matched by name with a linear search and
 * ticked off in a list local to the call; array elements are matched by position. One walk answers
 * with a worded fault and its offset, the other only with false. Both stop at the first failure,
 * when the callback may already have run for earlier fields.
 */
#include "platform/json/record_table.hpp"

#include <fmt/format.h>

namespace tolo::json::detail {

std::optional<DecodeError> visit_lenient(const Value& value, std::string_view name, std::span<const Field> fields,
                                         Forms forms, const FieldVisitor& visit) {
  const std::size_t count = fields.size();
  if (value.is_object() && forms != Forms::array) {
    std::vector<bool> seen(count, false);
    for (const Member& member : value.as_object()) {
      std::size_t field = 0;
      while (field < count && fields[field].name != member.key) ++field;
      if (field == count) continue;  // not a field of this record: skipped
      if (seen[field]) return DecodeError{fmt::format("duplicate field `{}`", member.key), member.value.begin};
      seen[field] = true;
      if (auto fault = visit(field, member.value)) return fault;
    }
    // Checked after the whole object is walked, so a duplicate or a value the callback refuses is
    // reported ahead of a missing member.
    for (std::size_t field = 0; field < count; ++field)
      if (fields[field].required && !seen[field])
        return DecodeError{fmt::format("missing field `{}`", fields[field].name), value.end};
    return std::nullopt;
  }
  if (value.is_array() && forms != Forms::object) {
    const Array& items = value.as_array();
    for (std::size_t field = 0; field < count; ++field) {
      if (field < items.size()) {
        if (auto fault = visit(field, items[field])) return fault;
      } else if (fields[field].required) {
        // With fields a, b and c all required and the array [1], a is visited, then b fails with
        // length 1 against 3 elements.
        return DecodeError{
            fmt::format("invalid length {}, expected struct {} with {} elements", items.size(), name, count),
            value.end};
      }
    }
    // The first byte of the first element too many counts as read.
    if (items.size() > count) return DecodeError{"trailing characters", std::size_t{items[count].begin} + 1};
    return std::nullopt;
  }
  return invalid_type(value, fmt::format("struct {}", name));
}

bool visit_strict(const Value& value, std::span<const Field> fields, const Strict& rules,
                  const std::function<bool(std::size_t, const Value&)>& visit) {
  if (value.is_array() && rules.forms != Forms::object) {
    const Array& items = value.as_array();
    // With five fields and a minimum of 3, arrays of 3 to 5 elements pass; a minimum of 0 demands
    // all five.
    const std::size_t least = rules.min_array_length == 0 ? fields.size() : rules.min_array_length;
    if (items.size() < least || items.size() > fields.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!visit(i, items[i])) return false;
    return true;
  }
  if (!value.is_object() || rules.forms == Forms::array) return false;
  std::vector<bool> seen(fields.size(), false);
  for (const Member& member : value.as_object()) {
    std::size_t field = 0;
    while (field < fields.size() && fields[field].name != member.key) ++field;
    if (field == fields.size()) {
      // Skipped before the seen check, so an undefined name may repeat.
      if (rules.unknown == Unknown::skip) continue;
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

}  // namespace tolo::json::detail
