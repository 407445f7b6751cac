#pragma once
// One table per JSON record drives both its encoding and its decoding, so
// that a member cannot be added to one direction and forgotten in the
// other. Each row names the member, says whether it is required and how an
// absent value is written, and points at the struct member it fills; the
// codec follows from the member's type, or is named for enums, nested
// records and values with rules of their own. Beside the rows stand the
// record kind's rules: how its faults are answered and which forms it is
// read in.
//
//   constexpr json::RecordMember<Entry> kEntryMembers[] = {
//       json::member<&Entry::path>("path", json::required),
//       json::member<&Entry::mode>("mode", json::required),
//       json::member<&Entry::owner>("owner"),                      // null when absent
//       json::member<&Entry::note>("note", json::omit_when_absent),
//   };
//   constexpr json::RecordTable kEntry{kEntryMembers, json::Lenient{"Entry"}};
//   json::Value v = json::encode_record(kEntry, entry);
//   json::Decoded<Entry> e = json::decode_record(kEntry, v);
//
// Members are written in table order. A record kind picks one of two rule
// sets. `Lenient` words every fault ("missing field `path`", located in the
// source text by decode_text) and skips members it does not define: for
// records people and other programs write, and for records whose faults are
// shown. `Strict` is for records this program stored itself and trusts only
// whole: a member given twice, a missing required member, an array of the
// wrong length and, unless the kind skips them, a member it does not define
// all fail, and every fault is the kind's one fixed error.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"

namespace tolo::json {

// How a row's member is present: required; or optional and written as null
// when absent; or optional and left out when absent (a member added to a
// durable record after older builds wrote it). Left out when absent means an
// empty optional, or for a member of another type its type's default value
// (an empty list, false); reading a left-out member gives that value back.
enum class Presence : std::uint8_t { required, null_when_absent, omit_when_absent };
inline constexpr Presence required = Presence::required;
inline constexpr Presence null_when_absent = Presence::null_when_absent;
inline constexpr Presence omit_when_absent = Presence::omit_when_absent;

// The forms a record is read in: an object whose members may stand in any
// order, or an array of its members' values in table order; or only one of
// the two. A record read only as an array is written as one (a pair such as
// [device, inode]); every other record is written as an object.
enum class Forms : std::uint8_t { object_or_array, object, array };

// Rules of a record whose faults carry messages. An object's members the
// record does not define are skipped; a member given twice (when the reader
// kept repeated members) is "duplicate field `x`"; the first required
// member absent, in table order, is "missing field `x`" (in the array form
// "invalid length N, expected struct {name} with M elements"); a longer
// array is "trailing characters"; any other value, or a form the record is
// not read in, is "invalid type: ..., expected struct {name}".
struct Lenient {
  // The record's name as messages show it.
  std::string_view name;
  Forms forms = Forms::object_or_array;
  // A required member given as null is refused as missing rather than by
  // its codec.
  bool null_is_missing = false;
};

// What a strict record does with an object member it does not define.
enum class Unknown : std::uint8_t { refuse, skip };

// Rules of a record this program stored itself. A member given twice, a
// missing required member, an array shorter than `min_array_length` (zero:
// than the whole record) or longer than the record, a form the record is not
// read in and, unless skipped, a member it does not define all fail; every
// failure is `fixed_error()`, the one error the record kind answers.
struct Strict {
  ProviderError (*fixed_error)() = nullptr;
  Forms forms = Forms::object_or_array;
  Unknown unknown = Unknown::refuse;
  // The fewest elements the array form may hold; the trailing members
  // beyond it may be left out.
  std::size_t min_array_length = 0;
};

// One row of a table: the member's name, its presence, and how it is
// written (none when it is left out) and read into the record.
template <class R>
struct RecordMember {
  std::string_view name;
  Presence presence = Presence::null_when_absent;
  std::optional<Value> (*encode)(const R&, Presence presence) = nullptr;
  std::optional<DecodeError> (*decode)(R&, const Value&) = nullptr;
};

// The most rows a table may have.
inline constexpr std::size_t kMaxRecordMembers = 40;

// A record kind: its rows and its rules (Lenient or Strict). The member
// names the decoding loop needs are laid out once, when the table is made.
template <class R, class Rules>
struct RecordTable {
  using Record = R;

  std::span<const RecordMember<R>> members;
  Rules rules;
  std::array<Field, kMaxRecordMembers> fields{};

  template <std::size_t N>
  constexpr RecordTable(const RecordMember<R> (&rows)[N], Rules record_rules) : members(rows), rules(record_rules) {
    static_assert(N <= kMaxRecordMembers, "a record table has at most kMaxRecordMembers rows");
    for (std::size_t i = 0; i < N; ++i) fields[i] = Field{rows[i].name, rows[i].presence == Presence::required};
  }
  std::span<const Field> field_names() const { return std::span<const Field>(fields.data(), members.size()); }
};
template <class R, std::size_t N, class Rules>
RecordTable(const RecordMember<R> (&)[N], Rules) -> RecordTable<R, Rules>;

// ---- Codecs: a type with `static Value encode(const T&)` and
// `static Decoded<T> decode(const Value&)`. Under strict rules a codec's
// message is dropped, so the same codecs serve both rule sets.

// The codec of a member's value type, when the type alone says it: texts,
// unsigned integers of 32 and 64 bits, booleans, JSON values as they stand,
// and lists, fixed-length arrays and text-keyed maps of those.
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
// Any JSON value, kept as it stands for whoever judges it.
template <>
struct Codec<Value> {
  static Value encode(const Value& v) { return v; }
  static Decoded<Value> decode(const Value& v) { return v; }
};

// A value written and read by two functions of its own (an enum by its
// name, a value with checks of its own): `E` from the value to a JSON
// value, `D` from a JSON value to Decoded<value>.
template <auto E, auto D>
struct Functions {
  template <class T>
  static Value encode(const T& v) { return E(v); }
  static auto decode(const Value& v) { return D(v); }
};

// A list whose elements each go through `C`, in order ("invalid type: ...,
// expected a sequence"; the first element that fails ends the reading).
template <class C>
struct ArrayOf {
  template <class V>
  static Value encode(const V& values) {
    Array out;
    out.reserve(values.size());
    for (const auto& element : values) out.push_back(C::encode(element));
    return out;
  }
  static auto decode(const Value& value) { return decode_array(value, &C::decode); }
};

// An array of exactly N elements, each through `C`.
template <class C, std::size_t N>
struct FixedArrayOf {
  using T = typename std::invoke_result_t<decltype(&C::decode), const Value&>::value_type;
  static Value encode(const std::array<T, N>& values) { return ArrayOf<C>::encode(values); }
  static Decoded<std::array<T, N>> decode(const Value& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    const Array& items = value.as_array();
    if (items.size() != N)
      return std::unexpected(DecodeError{
          "invalid length " + std::to_string(items.size()) + ", expected " + std::to_string(N) + " elements", value.end});
    std::array<T, N> out{};
    for (std::size_t k = 0; k < N; ++k)
      if (auto fault = store(out[k], C::decode(items[k]))) return std::unexpected(std::move(*fault));
    return out;
  }
};

// An object keyed by text whose values each go through `C`, into the map
// type `M` ("invalid type: ..., expected a map"). A key given twice (only
// after a reading that keeps repeated members) keeps its last value.
template <class C, class M>
struct MapOf {
  static Value encode(const M& map) {
    Object out;
    out.members.reserve(map.size());
    for (const auto& [key, element] : map) out.push(key, C::encode(element));
    return out;
  }
  static Decoded<M> decode(const Value& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    M out;
    for (const Member& member : value.as_object()) {
      auto element = C::decode(member.value);
      if (!element) return std::unexpected(std::move(element).error());
      out.insert_or_assign(member.key, std::move(*element));
    }
    return out;
  }
};

template <class T>
struct Codec<std::vector<T>> : ArrayOf<Codec<T>> {};
template <class T, std::size_t N>
struct Codec<std::array<T, N>> : FixedArrayOf<Codec<T>, N> {};
template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> : MapOf<Codec<T>, std::map<std::string, T, Compare>> {};

namespace detail {

// The loops behind both rule sets; see Lenient and Strict. Each calls
// `visit` with the field's index and value for every field present, in the
// order of the source.
std::optional<DecodeError> visit_lenient(const Value& value, std::string_view name, std::span<const Field> fields,
                                         Forms forms, const FieldVisitor& visit);
bool visit_strict(const Value& value, std::span<const Field> fields, const Strict& rules,
                  const std::function<bool(std::size_t field, const Value& value)>& visit);

// Decodes by the table under its rules; a strict fault carries no message.
template <class R, class Rules>
Decoded<R> decode_members(const RecordTable<R, Rules>& table, const Value& value) {
  R record{};
  const std::span<const Field> fields = table.field_names();
  if constexpr (std::is_same_v<Rules, Lenient>) {
    auto fault = visit_lenient(value, table.rules.name, fields, table.rules.forms,
                               [&](std::size_t field, const Value& v) -> std::optional<DecodeError> {
                                 if (table.rules.null_is_missing && v.is_null() && fields[field].required)
                                   return DecodeError{"missing field `" + std::string(fields[field].name) + "`", v.end};
                                 return table.members[field].decode(record, v);
                               });
    if (fault) return std::unexpected(std::move(*fault));
  } else {
    static_assert(std::is_same_v<Rules, Strict>, "a table's rules are Lenient or Strict");
    const bool read = visit_strict(value, fields, table.rules, [&](std::size_t field, const Value& v) {
      return !table.members[field].decode(record, v);
    });
    if (!read) return std::unexpected(DecodeError{{}, value.end});
  }
  return record;
}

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

// Whether a value is its type's default, as a member left out when absent
// reads back: an empty list, text or map, false or zero, or a record equal
// to a default one. A type without such a test never counts as default.
template <class T>
bool is_default(const T& value) {
  if constexpr (requires { value.empty(); })
    return value.empty();
  else if constexpr (std::is_scalar_v<T> || std::equality_comparable<T>)
    return value == T{};
  else
    return false;
}

// Writes and reads the member M with the codec C; an optional member is
// null or its inner value.
template <auto M, class C>
struct Row {
  using R = typename MemberOf<decltype(M)>::Record;
  using T = typename MemberOf<decltype(M)>::Type;

  static std::optional<Value> encode(const R& record, Presence presence) {
    const T& value = record.*M;
    if constexpr (Optional<T>::value) {
      if (!value) return presence == Presence::omit_when_absent ? std::nullopt : std::optional<Value>(nullptr);
      return C::encode(*value);
    } else {
      if (presence == Presence::omit_when_absent && is_default(value)) return std::nullopt;
      return C::encode(value);
    }
  }

  static std::optional<DecodeError> decode(R& record, const Value& value) {
    if constexpr (Optional<T>::value)
      return store(record.*M, decode_nullable(value, &C::decode));
    else
      return store(record.*M, C::decode(value));
  }
};

template <auto F, class R>
struct ConstantRow {
  static std::optional<Value> encode(const R&, Presence) { return F(); }
  static std::optional<DecodeError> decode(R&, const Value&) { return std::nullopt; }
};

}  // namespace detail

// A nested record written and read by its own table (its own rules too).
template <const auto& Table>
struct RecordCodec {
  using R = typename std::remove_cvref_t<decltype(Table)>::Record;
  static Value encode(const R& record);
  static Decoded<R> decode(const Value& value) { return detail::decode_members(Table, value); }
};

// A row whose codec is `C`, by default the one its member's type says (an
// optional's inner type).
template <auto M, class C = Codec<typename detail::Optional<typename detail::MemberOf<decltype(M)>::Type>::Inner>>
constexpr auto member(std::string_view name, Presence presence = Presence::null_when_absent) {
  using Row = detail::Row<M, C>;
  return RecordMember<typename detail::MemberOf<decltype(M)>::Record>{name, presence, &Row::encode, &Row::decode};
}

// A row with value functions of its own: `E` from the value to a JSON
// value, `D` from a JSON value to Decoded<value>.
template <auto M, auto E, auto D>
constexpr auto member_with(std::string_view name, Presence presence = Presence::null_when_absent) {
  return member<M, Functions<E, D>>(name, presence);
}

// A row that this build always writes with the value `F()` and keeps in no
// member of the record: reading passes its value over (whoever needs it
// compares it), after the presence check.
template <class R, auto F>
constexpr RecordMember<R> constant(std::string_view name, Presence presence = Presence::required) {
  using Row = detail::ConstantRow<F, R>;
  return RecordMember<R>{name, presence, &Row::encode, &Row::decode};
}

// The record as JSON: an object with the members in table order, or for a
// record read only as an array, the array of their values (a left-out
// member as null).
template <class R, class Rules>
Value encode_record(const RecordTable<R, Rules>& table, const R& record) {
  if (table.rules.forms == Forms::array) {
    Array out;
    out.reserve(table.members.size());
    for (const RecordMember<R>& row : table.members)
      out.push_back(row.encode(record, row.presence).value_or(Value(nullptr)));
    return out;
  }
  Object out;
  for (const RecordMember<R>& row : table.members)
    if (auto value = row.encode(record, row.presence)) out.push(std::string(row.name), std::move(*value));
  return out;
}

// The record read by its table: under Lenient rules the fault with its
// message, placed where decode_text can locate it; under Strict rules the
// record kind's fixed error.
template <class R>
Decoded<R> decode_record(const RecordTable<R, Lenient>& table, const Value& value) {
  return detail::decode_members(table, value);
}
template <class R>
Result<R> decode_record(const RecordTable<R, Strict>& table, const Value& value) {
  auto record = detail::decode_members(table, value);
  if (!record) return std::unexpected(table.rules.fixed_error());
  return std::move(*record);
}

template <const auto& Table>
Value RecordCodec<Table>::encode(const R& record) {
  return encode_record(Table, record);
}

}  // namespace tolo::json
