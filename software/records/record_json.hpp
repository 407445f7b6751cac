#pragma once
// The JSON of the software store's records: compact, with the members of
// every object in the order its record declares (not the sorted canonical
// order), and read back strictly. A stored record that does not read is the
// software catch-all error; the reader's own fault is dropped.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json/strict_record.hpp"
#include "platform/json/value.hpp"
#include "storage/fs/identity.hpp"

namespace tolo {

// One JSON value with nothing but blanks around it, nested at most 128
// levels, no member given twice.
Result<json::Value> parse_software_record(std::string_view bytes);

// The compact text of a value, members in insertion order.
std::string software_record_text(const json::Value& value);

// {"device":D,"inode":I}.
json::Value identity_value(const Identity& identity);

// An Identity object (device and inode each required once; other members are
// skipped) or an array of the two values.
std::optional<Identity> deserialize_identity(const json::Value& value);

// A text member that may be null.
bool read_optional_text(const json::Value& value, std::optional<std::string>& out);

}  // namespace tolo
