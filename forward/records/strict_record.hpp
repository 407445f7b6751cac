#pragma once
// Strict decoding of the forward engine's own records from parsed JSON,
// through platform/json/strict_record with every member of a record known. A
// record comes as an object whose members may stand in any order, or as an
// array of exactly its members' values in declaration order. A member the
// record does not define, a member given twice, a missing required member or
// an array of another length fails. Failures carry no message: the engine
// answers every one of them with its own fixed error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace tolo::forward {

struct RecordField {
  std::string_view name;
  bool required = false;
};

// Calls `visit` with the field's index and value for every field present;
// an absent optional field is not visited. False on the first failure,
// `visit`'s own included.
bool decode_strict_record(const json::Value& value, std::span<const RecordField> fields,
                          const std::function<bool(std::size_t, const json::Value&)>& visit);

// Member readers; each gives false for a value of another type or range.
// Integers must be written as integers: no fraction, no exponent, not
// negative, within the width.
bool read_text(const json::Value& value, std::string& out);
bool read_optional_text(const json::Value& value, std::optional<std::string>& out);  // null gives none
bool read_text_list(const json::Value& value, std::vector<std::string>& out);
bool read_u64(const json::Value& value, std::uint64_t& out);
bool read_u32(const json::Value& value, std::uint32_t& out);

}  // namespace tolo::forward
