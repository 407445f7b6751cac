#pragma once
// The JSON of the software store's records: compact, with the members of
// every object in the order of the record's member table (not the sorted
// canonical order), and read back strictly by the same table. A stored
// record that does not read is the software catch-all error; the reader's
// own fault is dropped. Beside the rules stand the codecs of the pieces
// several records share: a directory's identity and an exposure's stamps
// and snapshot.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json/record_table.hpp"
#include "platform/json/value.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/identity.hpp"

namespace tolo {

// The rules of a software record: read as an object or as an array of its
// members' values unless `forms` says otherwise, members it does not define
// refused unless `unknown` skips them, and every fault the catch-all error.
constexpr json::Strict software_record_rules(json::Forms forms = json::Forms::object_or_array,
                                             json::Unknown unknown = json::Unknown::refuse,
                                             std::size_t min_array_length = 0) {
  return json::Strict{&make_software_record_error, forms, unknown, min_array_length};
}

// One JSON value with nothing but blanks around it, nested at most 128
// levels, no member given twice.
Result<json::Value> parse_software_record(std::string_view bytes);

// The compact text of a value, members in insertion order.
std::string software_record_text(const json::Value& value);

// A record's stored text, written by its table.
template <class R>
std::string encode_software_record(const json::RecordTable<R, json::Strict>& table, const R& record) {
  return software_record_text(json::encode_record(table, record));
}

// A stored text read by the record's table.
template <class R>
Result<R> decode_software_record(const json::RecordTable<R, json::Strict>& table, std::string_view bytes) {
  const json::Value value = TOLO_TRY(parse_software_record(bytes));
  return json::decode_record(table, value);
}

// An enum stored as its name: `Text` gives a value's name, `Parse` the value
// of a name (none for a name it does not know, which does not read).
template <auto Text, auto Parse>
struct NameCodec {
  template <class E>
  static json::Value encode(const E& value) {
    return json::Value(Text(value));
  }
  using Value = typename decltype(Parse(std::string_view()))::value_type;
  static json::Decoded<Value> decode(const json::Value& value) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a name"));
    if (auto parsed = Parse(value.as_string())) return *parsed;
    return std::unexpected(json::invalid_value(value, "a name"));
  }
};

// A directory's identity, {"device":D,"inode":I}: read as that object
// (members it does not define skipped) or as [D, I].
struct IdentityObjectCodec {
  static json::Value encode(const Identity& identity);
  static json::Decoded<Identity> decode(const json::Value& value);
};

// One exposure member's stamp, {"device","inode","length","mode","link",
// "content"}.
struct StampCodec {
  static json::Value encode(const exposure::Stamp& stamp);
  static json::Decoded<exposure::Stamp> decode(const json::Value& value);
};

// A snapshot, {"root_identity","bin_identity","entries"}, each entry the pair
// [name, stamp or null]. Its compact text is what a switch's predecessor
// digest is taken over, so its bytes matter.
struct SnapshotCodec {
  static json::Value encode(const Snapshot& snapshot);
  static json::Decoded<Snapshot> decode(const json::Value& value);
};

}  // namespace tolo
