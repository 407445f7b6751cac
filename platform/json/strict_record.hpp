#pragma once
// Strict decoding of records a program stored itself. A record comes as an
// object whose members may stand in any order, or as an array of its
// members' values in declaration order. A member given twice, a missing
// required member, an array of the wrong length and (unless the caller asks
// to skip them) a member the record does not define all fail. Failures
// carry no message: the owners of such records answer every one of them
// with a fixed error of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace tolo::json {

struct StrictField {
  std::string_view name;
  bool required = true;
};

struct StrictShape {
  std::span<const StrictField> fields;
  // The fewest elements the array form may hold; the trailing fields beyond
  // it may be left out. Zero means the array must hold every field.
  std::size_t min_array_length = 0;
  // Members the record does not define are skipped instead of refused.
  bool skip_unknown = false;
};

// Calls `visit` with the field's index and value for every field present,
// in the order of the source; an absent field is not visited. False on the
// first failure, `visit`'s own included.
bool decode_strict_record(const Value& value, const StrictShape& shape,
                          const std::function<bool(std::size_t field, const Value& value)>& visit);

// Member readers; each gives false for a value of another type or range.
// Integers must be written as integers: no fraction, no exponent, not
// negative, within the width.
bool read_strict_text(const Value& value, std::string& out);
bool read_strict_u64(const Value& value, std::uint64_t& out);
bool read_strict_u32(const Value& value, std::uint32_t& out);
bool read_strict_bool(const Value& value, bool& out);
bool read_strict_optional_text(const Value& value, std::optional<std::string>& out);  // null gives none

}  // namespace tolo::json
