#pragma once
// The written-fields record: "written-fields.json" in the target's control
// directory, saying which top-level members of which shared JSON files the
// provider wrote. A path with an empty list is owned whole. The record lets a
// later write or withdrawal touch only the provider's members and leave the
// user's. It is one compact JSON object, members in byte order of the path;
// an absent record is empty, and an emptied record is deleted.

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

// Path -> owned top-level member names, in the declared document's order.
using WrittenFields = std::map<std::string, std::vector<std::string>, std::less<>>;

// The record's path relative to the target root: "{control}/written-fields.json".
std::string written_fields_relative_path(const HarnessDescriptor& descriptor);
// The control directory and the record under the target root.
std::string control_directory_path(const HarnessDescriptor& descriptor, std::string_view target_root);
std::string written_fields_path(const HarnessDescriptor& descriptor, std::string_view target_root);

// The record's text: one JSON object of arrays of strings with only JSON
// white space around it; a path named twice keeps its last array. None for
// anything else.
std::optional<WrittenFields> parse_written_fields(std::string_view text);

// A record read from disk names paths a later withdrawal acts on, so each
// must be a clean relative path within the descriptor's native namespaces;
// else integrity_mismatch "invalid relative path in a durable record: {}".
Result<void> check_written_fields_paths(const WrittenFields& record, const HarnessDescriptor& descriptor);

// The compact text of the record.
std::string encode_written_fields(const WrittenFields& record);

// The record as a JSON object of arrays of strings, and back, for the
// records that keep a copy of it (the journal, a backup slot). Decoding
// refuses any other shape; paths are checked by the caller.
json::Value written_fields_to_json(const WrittenFields& record);
json::Decoded<WrittenFields> written_fields_from_json(const json::Value& value);

// Reads the target's record: empty when absent. A link on the way or in its
// place is storage_link_error; other read failures (a special file, one
// above the bound) give "cannot read {}", content that is
// not an object of arrays of strings "cannot parse {}" (both state_unavailable,
// so provider_unavailable), and a path outside the native namespaces the
// durable-path refusal.
ProtocolResult<WrittenFields> read_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root);

// Sets `relative`'s member to `keys`, replacing what was recorded for it.
// Creates the control directory (owner-only, as every creator of it does)
// when absent, never through a link, then replaces the record atomically.
ProtocolResult<void> record_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, std::vector<std::string> keys);

// Removes `relative`'s member; deletes the record when it was the last.
// Best effort: every failure on the way ends it silently.
void forget_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                           std::string_view relative);

}  // namespace tolo
