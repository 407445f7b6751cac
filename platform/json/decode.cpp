/*
 * Turns values from the reader into C++ scalars, strings and string arrays, or into a DecodeError
 * holding a message and the value's end offset. Both integer decoders share one bounded helper,
 * and locate() later converts the offset into a line and column.
 */
#include "platform/json/decode.hpp"

#include <fmt/format.h>

#include <limits>


namespace tolo::json {

DecodeError invalid_type(const Value& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(value), expected), value.end};
}

DecodeError invalid_value(const Value& value, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(value), expected), value.end};
}

Decoded<bool> decode_bool(const Value& value) {
  if (!value.is_bool()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.as_bool();
}

namespace {

Decoded<std::uint64_t> decode_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
  if (!value.is_number() || value.is_float()) return std::unexpected(invalid_type(value, expected));
  // The sign is tested first, so as_u64 is asked only of a number that is not negative. For u32,
  // `4294967295` passes and `4294967296` is an invalid value.
  if (value.as_number().kind == Number::Kind::Negative || value.as_u64() > max)
    return std::unexpected(invalid_value(value, expected));
  return value.as_u64();
}

}  // namespace

Decoded<std::uint32_t> decode_u32(const Value& value) {
  auto n = decode_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

Decoded<std::uint64_t> decode_u64(const Value& value) {
  return decode_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Decoded<std::string> decode_string(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.as_string();
}

Decoded<std::vector<std::string>> decode_text_array(const Value& value) { return decode_array(value, decode_string); }

// `text` must be the one the value was read from, as the offset counts into it.
ReadError locate(std::string_view text, const DecodeError& error) {
  return located_error(text, error.offset, error.message);
}

}  // namespace tolo::json
