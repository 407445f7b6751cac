#pragma once
// One table per JSON record that drives both its decoding and its encoding,
// so that a member cannot be added to one direction and forgotten in the
// other. Each row names the member, says whether it is required and how an
// absent optional value is written, and points at the struct member it
// fills; the codec follows from the member's type (or is given for enums
// and nested records).
//
//   constexpr json::RecordMember<Entry> kEntry[] = {
//       json::member<&Entry::path>("path", json::required),
//       json::member<&Entry::mode>("mode", json::required),
//       json::member<&Entry::owner>("owner"),                      // null when absent
//       json::member<&Entry::note>("note", json::omit_when_absent),
//   };
//   json::Value v = json::encode_record(kEntry, entry);
//   json::Decoded<Entry> e = json::decode_record_as<Entry>("Entry", kEntry, v);
//
// Members are written in table order; decoding follows decode_record's rules.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"

namespace tolo::json {

// How a row's member is present: required, or optional and written as null
// when absent, or optional and left out when absent (a member added to a
// durable record after older builds wrote it).
enum class Presence : std::uint8_t { required, null_when_absent, omit_when_absent };
inline constexpr Presence required = Presence::required;
inline constexpr Presence null_when_absent = Presence::null_when_absent;
inline constexpr Presence omit_when_absent = Presence::omit_when_absent;

template <class R>
struct RecordMember {
  std::string_view name;
  Presence presence = Presence::null_when_absent;
  void (*encode)(const R&, Object&, std::string_view name, Presence presence) = nullptr;
  std::optional<DecodeError> (*decode)(R&, const Value&) = nullptr;
};

// The codec of a member's value type. Texts, unsigned integers, booleans and
// arrays of texts come with the table; other types name their own functions.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Value encode(const std::string& v) { return Value(v); }
  static Decoded<std::string> decode(const Value& v) { return decode_string(v); }
};
template <>
struct Codec<std::uint32_t> {
  static Value encode(std::uint32_t v) { return Value(static_cast<std::uint64_t>(v)); }
  static Decoded<std::uint32_t> decode(const Value& v) { return decode_u32(v); }
};
template <>
struct Codec<std::uint64_t> {
  static Value encode(std::uint64_t v) { return Value(v); }
  static Decoded<std::uint64_t> decode(const Value& v) { return decode_u64(v); }
};
template <>
struct Codec<bool> {
  static Value encode(bool v) { return Value(v); }
  static Decoded<bool> decode(const Value& v) { return decode_bool(v); }
};
template <>
struct Codec<std::vector<std::string>> {
  static Value encode(const std::vector<std::string>& v) { return text_array(v); }
  static Decoded<std::vector<std::string>> decode(const Value& v) { return decode_text_array(v); }
};

namespace detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
struct Optional {
  static constexpr bool value = false;
  using Inner = T;
};
template <class T>
struct Optional<std::optional<T>> {
  static constexpr bool value = true;
  using Inner = T;
};

// Encodes and decodes one member with the value functions E and D.
template <auto M, auto E, auto D>
struct Row {
  using R = typename MemberOf<decltype(M)>::Record;
  using T = typename MemberOf<decltype(M)>::Type;

  static void encode(const R& record, Object& object, std::string_view name, Presence presence) {
    const T& value = record.*M;
    if constexpr (Optional<T>::value) {
      if (!value) {
        if (presence != Presence::omit_when_absent) object.push(std::string(name), Value(nullptr));
        return;
      }
      object.push(std::string(name), E(*value));
    } else {
      object.push(std::string(name), E(value));
    }
  }

  static std::optional<DecodeError> decode(R& record, const Value& value) {
    if constexpr (Optional<T>::value)
      return store(record.*M, decode_nullable(value, D));
    else
      return store(record.*M, D(value));
  }
};

}  // namespace detail

// A row whose codec follows from the member's type (an optional's inner type).
template <auto M>
constexpr auto member(std::string_view name, Presence presence = Presence::null_when_absent) {
  using Traits = detail::MemberOf<decltype(M)>;
  using T = typename Traits::Type;
  using V = typename detail::Optional<T>::Inner;
  using Row = detail::Row<M, &Codec<V>::encode, &Codec<V>::decode>;
  return RecordMember<typename Traits::Record>{name, presence, &Row::encode, &Row::decode};
}

// A row with its own value functions: `E` from the value to a JSON value,
// `D` from a JSON value to Decoded<value>.
template <auto M, auto E, auto D>
constexpr auto member_with(std::string_view name, Presence presence = Presence::null_when_absent) {
  using Traits = detail::MemberOf<decltype(M)>;
  using Row = detail::Row<M, E, D>;
  return RecordMember<typename Traits::Record>{name, presence, &Row::encode, &Row::decode};
}

// The record as a JSON object, members in table order.
template <class R>
Value encode_record(std::span<const RecordMember<R>> table, const R& record) {
  Object object;
  for (const RecordMember<R>& row : table) row.encode(record, object, row.name, row.presence);
  return Value(std::move(object));
}

// Options of decode_record_as. With `null_is_missing`, a required member
// given as null is refused as missing rather than by its codec.
struct TableDecoding {
  bool null_is_missing = false;
};

// Decodes a record by the table, in decode_record's object or array form.
template <class R>
Decoded<R> decode_record_as(std::string_view record_name, std::span<const RecordMember<R>> table, const Value& value,
                            TableDecoding options = {}) {
  std::vector<Field> fields;
  fields.reserve(table.size());
  for (const RecordMember<R>& row : table) fields.push_back(Field{row.name, row.presence == Presence::required});
  R record{};
  auto fault = decode_record(value, {record_name, fields}, [&](std::size_t field, const Value& v) -> std::optional<DecodeError> {
    if (options.null_is_missing && v.is_null() && fields[field].required)
      return DecodeError{"missing field `" + std::string(fields[field].name) + "`", v.end};
    return table[field].decode(record, v);
  });
  if (fault) return std::unexpected(std::move(*fault));
  return record;
}

}  // namespace tolo::json
