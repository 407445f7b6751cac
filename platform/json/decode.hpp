#pragma once
// The pieces records are decoded with, on top of the strict reader: the
// decoders of scalars, optional values and arrays, and the fault they give.
// A record itself is read by its member table (record_table.hpp).
//
// A value is decoded from a `Value` that the reader produced, so that every
// fault can be placed in the source text: a decoding error carries the offset
// just past the value at fault (where a streaming reader would stand when it
// noticed), and `decode_text` turns it into the reader's own
// "{message} at line L column C" form. Messages follow one wording:
//
//   missing field `x`
//   duplicate field `x`
//   invalid type: string "x", expected u64
//   invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct Foo with 6 elements
//   trailing characters

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/checked.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

namespace tolo::json {

// A decoding fault: what was wrong, and the offset in the source text just
// past the value at fault.
struct DecodeError {
  std::string message;
  std::size_t offset = 0;
};

template <class T>
using Decoded = Checked<T, DecodeError>;

// "invalid type: {describe(value)}, expected {expected}", at the value's end.
DecodeError invalid_type(const Value& value, std::string_view expected);
// "invalid value: {describe(value)}, expected {expected}", at the value's end:
// the right type with a value out of range.
DecodeError invalid_value(const Value& value, std::string_view expected);

// Scalars. Integers must be written as integers: a fraction or an exponent
// form is a floating-point number and refused as the wrong type; a negative
// number or one beyond the range is refused as the wrong value.
Decoded<bool> decode_bool(const Value& value);
Decoded<std::uint32_t> decode_u32(const Value& value);
Decoded<std::uint64_t> decode_u64(const Value& value);
Decoded<std::string> decode_string(const Value& value);

// null gives nothing; any other value is decoded with `decode`.
template <class F>
auto decode_nullable(const Value& value, F&& decode)
    -> Decoded<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (value.is_null()) return std::optional<T>{};
  auto inner = decode(value);
  if (!inner) return std::unexpected(std::move(inner).error());
  return std::optional<T>(std::move(*inner));
}

// An array whose elements are each decoded with `decode`, in order; the first
// element that fails ends the decoding.
template <class F>
auto decode_array(const Value& value, F&& decode)
    -> Decoded<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.as_array().size());
  for (const Value& element : value.as_array()) {
    auto decoded = decode(element);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

// An array of texts, in order: what text_array writes.
Decoded<std::vector<std::string>> decode_text_array(const Value& value);

// Moves a decoded value into its slot; gives the fault instead when there is one.
template <class T, class U>
std::optional<DecodeError> store(T& slot, Decoded<U> decoded) {
  if (!decoded) return std::move(decoded).error();
  slot = std::move(*decoded);
  return std::nullopt;
}

// One field of a record, in declaration order.
struct Field {
  std::string_view name;
  bool required = false;
};

// Called once for every field that is present, with the field's index in the
// record and its value, in the order of the source text. Gives a fault to stop.
using FieldVisitor = std::function<std::optional<DecodeError>(std::size_t field, const Value& value)>;

// The decoding fault placed in its source text, as the reader reports its own.
ReadError locate(std::string_view text, const DecodeError& error);

// Reads `text` as one JSON value with `options` and decodes it with `decode`
// (a callable from `const Value&` to `Decoded<T>`). Both the reader's faults
// and the decoder's come back as a located `ReadError`.
template <class F>
auto decode_text(std::string_view text, const ReadOptions& options, F&& decode)
    -> std::expected<typename std::invoke_result_t<F, const Value&>::value_type, ReadError> {
  auto value = read(text, options);
  if (!value) return std::unexpected(std::move(value).error());
  auto decoded = decode(static_cast<const Value&>(*value));
  if (!decoded) return std::unexpected(locate(text, decoded.error()));
  return std::move(*decoded);
}

}  // namespace tolo::json
