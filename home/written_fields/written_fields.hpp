#pragma once
// The written-fields record: "written-fields.json" in the target's control
// directory, saying which top-level members of which shared JSON files the
// provider wrote. The record lets a later write or withdrawal touch only the
// provider's members and leave the user's, and give back the user's own
// values the provider wrote over. It is one compact JSON object, members in
// byte order of the path; an absent record is empty, and an emptied record
// is deleted.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"
#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kWrittenFieldsName = "written-fields.json";

// What the provider owns in one file.
//  - keys: the top-level members it wrote, in the declared document's order
//    (an empty list when it declared an empty object);
//  - earlier_values: for an owned member that held a value of the user's
//    when the provider first took it over, the JSON text of that value, to
//    be put back when the member is withdrawn;
//  - existed_before: the file was there before the provider first wrote
//    into it, so withdrawing every owned member leaves it rather than
//    removing it.
// On disk an entry with neither of the last two is the list of keys alone,
// as every record was before they were kept; such a list still reads as an
// entry whose members the provider added to a file it created.
struct OwnedFields {
  std::vector<std::string> keys;
  std::map<std::string, std::string, std::less<>> earlier_values;
  bool existed_before = false;

  OwnedFields() = default;
  OwnedFields(std::vector<std::string> owned) : keys(std::move(owned)) {}
  OwnedFields(std::initializer_list<std::string> owned) : keys(owned) {}
  bool operator==(const OwnedFields&) const = default;
};

// Path -> what the provider owns in it.
using WrittenFields = std::map<std::string, OwnedFields, std::less<>>;

// The record's path relative to the target root: "{control}/written-fields.json".
std::string written_fields_relative_path(const HarnessDescriptor& descriptor);
// The control directory and the record under the target root.
std::string control_directory_path(const HarnessDescriptor& descriptor, std::string_view target_root);
std::string written_fields_path(const HarnessDescriptor& descriptor, std::string_view target_root);

// The record's text: one JSON object of entries with only JSON white space
// around it; a path named twice keeps its last entry. None for anything
// else, an earlier value that is not the text of one JSON value included.
std::optional<WrittenFields> parse_written_fields(std::string_view text);

// A record read from disk names paths a later withdrawal acts on, so each
// must be a clean relative path within the descriptor's native namespaces;
// else integrity_mismatch "invalid relative path in a durable record: {}".
Result<void> check_written_fields_paths(const WrittenFields& record, const HarnessDescriptor& descriptor);

// The compact text of the record.
std::string encode_written_fields(const WrittenFields& record);

// The record as a JSON object of entries, and back, for the records that
// keep a copy of it (the journal, a backup slot). Decoding refuses any other
// shape; paths are checked by the caller.
json::Value written_fields_to_json(const WrittenFields& record);
json::Decoded<WrittenFields> written_fields_from_json(const json::Value& value);

// One entry: the array of keys, or, when it keeps more than its keys, an
// object with "keys", "earlier_values" (omitted when empty) and
// "existed_before" (omitted when false). Decoding takes either form.
json::Value owned_fields_to_json(const OwnedFields& owned);
json::Decoded<OwnedFields> owned_fields_from_json(const json::Value& value);

// Reads the target's record: empty when absent. A link on the way or in its
// place is storage_link_error; other read failures (a special file, one
// above the bound) give "cannot read {}", content that is not an object of
// entries "cannot parse {}" (both state_unavailable,
// so provider_unavailable), and a path outside the native namespaces the
// durable-path refusal.
ProtocolResult<WrittenFields> read_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root);

// Sets `relative`'s entry to `owned`, replacing what was recorded for it.
// Creates the control directory (owner-only, as every creator of it does)
// when absent, never through a link, then replaces the record atomically.
ProtocolResult<void> record_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, OwnedFields owned);

// Removes `relative`'s member; deletes the record when it was the last. A
// record that cannot be read, or reached only through a link, has nothing
// to forget; a record that cannot be rewritten or removed durably is a
// failure, since the change that forgets is not done without it.
ProtocolResult<void> forget_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                           std::string_view relative);

}  // namespace tolo
