#pragma once
// The written-fields record: "written-fields.json" in the target's control
// directory, saying which top-level members of which shared JSON files the
// provider wrote. The record lets a later write or withdrawal touch only the
// provider's members and leave the user's, and give back the user's own
// values the provider wrote over. It is one compact JSON object from path to
// the array of owned keys, paths in byte order, as every build reads it; an
// absent record is empty, and an emptied record is deleted.
//
// What the record keeps beyond the keys (the user's values the provider
// wrote over, whether a file was the user's before, and the mode it had
// where the provider narrowed it) stands beside it in
// "written-fields-kept.json", which names the record it goes with by the
// digest of its bytes. A build that knows nothing of it rewrites the record
// alone; the kept entries then no longer match and are not used, and every
// path falls back to what the record says by itself.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"
#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kWrittenFieldsName = "written-fields.json";
inline constexpr std::string_view kKeptFieldsName = "written-fields-kept.json";

// What the provider owns in one file.
//  - keys: the top-level members it wrote, in the declared document's order
//    (an empty list when it declared an empty object);
//  - earlier_values: for an owned member that held a value of the user's
//    when the provider first took it over, the JSON text of that value, to
//    be put back when the member is withdrawn;
//  - existed_before: the file was there before the provider first wrote
//    into it, so withdrawing every owned member leaves it rather than
//    removing it;
//  - users_mode: the permission bits of the user's file before the
//    provider first wrote it with fewer, given back with the file when the
//    provider's members go (none: the provider left its mode as it was);
//  - unproven: the record was rebuilt after it was lost, and nothing that
//    rebuilt it proves what the provider owns in the file (keys then empty,
//    existed_before set): a remove or restore leaves it as it is and names
//    it.
// The record holds the keys; the rest is kept beside it. An entry without
// it (all an older build knows) is one whose members the provider added to
// a file it created.
struct OwnedFields {
  std::vector<std::string> keys;
  std::map<std::string, std::string, std::less<>> earlier_values;
  bool existed_before = false;
  std::optional<std::uint32_t> users_mode;
  bool unproven = false;

  OwnedFields() = default;
  OwnedFields(std::vector<std::string> owned) : keys(std::move(owned)) {}
  OwnedFields(std::initializer_list<std::string> owned) : keys(owned) {}
  bool operator==(const OwnedFields&) const = default;
  // Whether there is more to keep than the keys.
  bool keeps_more() const { return !earlier_values.empty() || existed_before || users_mode || unproven; }
};

// The entry of a file nothing proves the ownership of.
OwnedFields unproven_fields();

// Path -> what the provider owns in it.
using WrittenFields = std::map<std::string, OwnedFields, std::less<>>;

// Whether the record keeps keys for a path: only for a JSON file by its
// extension, the only files whose members are merged.
bool records_keys_for(std::string_view relative);

// Whether keys recorded for `relative` are a forward contribution the
// backup path cannot take back (a JSONC or TOML file, which only the forward
// engine edits): while the record holds such a path, only a forward remove
// changes the target.
bool only_forward_withdraws_keys(std::string_view relative);

// The record's path relative to the target root: "{control}/written-fields.json",
// and the kept entries' beside it.
std::string written_fields_relative_path(const HarnessDescriptor& descriptor);
std::string kept_fields_relative_path(const HarnessDescriptor& descriptor);
// The control directory and the record under the target root.
std::string control_directory_path(const HarnessDescriptor& descriptor, std::string_view target_root);
std::string written_fields_path(const HarnessDescriptor& descriptor, std::string_view target_root);

// The record's text: one JSON object of entries with only JSON white space
// around it; a path named twice keeps its last entry. An entry is the array
// of keys, or, as one earlier build wrote it, an object with "keys",
// "earlier_values" and "existed_before", read whole. None for anything else,
// an earlier value that is not the text of one JSON value included.
std::optional<WrittenFields> parse_written_fields(std::string_view text);

// A record read from disk names paths a later withdrawal acts on, so each
// must be a clean relative path within the descriptor's native namespaces;
// else integrity_mismatch "invalid relative path in a durable record: {}".
Result<void> check_written_fields_paths(const WrittenFields& record, const HarnessDescriptor& descriptor);

// The compact text of the record: the keys alone.
std::string encode_written_fields(const WrittenFields& record);

// The record as a JSON object from path to its array of keys, and back (an
// entry in either form above), for the records that keep a copy of it (the
// journal, a backup slot). Decoding refuses any other shape; paths are
// checked by the caller.
json::Value written_fields_to_json(const WrittenFields& record);
json::Decoded<WrittenFields> written_fields_from_json(const json::Value& value);

// What the entries keep beyond their keys, as a JSON object from path to
// {"earlier_values", "existed_before", "users_mode", "unproven"} (each left
// out when empty or false),
// for the entries that keep more; none when no entry does. A record keeping
// a copy stores it in a member of its own beside the keys.
std::optional<json::Value> kept_fields_to_json(const WrittenFields& record);
// Adds the kept values to the entries of `record` that keep nothing yet;
// paths the record does not name are passed over. A value of another shape
// is refused.
std::optional<json::DecodeError> attach_kept_fields(WrittenFields& record, const json::Value& kept);

// The same for a record that keeps a copy as a member of its own JSON
// object: the kept values go into the member `name` beside it (left out
// when there are none), and are taken from there when present (null counts
// as absent) into the copy read.
void put_kept_fields(json::Value& object, std::string_view name, const std::optional<WrittenFields>& record);
std::optional<json::DecodeError> take_kept_fields(const json::Value& object, std::string_view name,
                                                  std::optional<WrittenFields>& record);

// One entry in either form; the ownership derivation reads entries alone.
json::Decoded<OwnedFields> owned_fields_from_json(const json::Value& value);

// Reads the target's record with the kept entries that go with it: empty
// when absent. A link on the way or in its place (or in the kept entries'
// place) is storage_link_error; other read failures (a special file, one
// above the bound) give "cannot read {}: {cause}", content that is not an object of
// entries "cannot parse {}" (both state_unavailable, so
// provider_unavailable), and a path outside the native namespaces the
// durable-path refusal. Kept entries that are missing, unreadable or made
// for another record are not used.
ProtocolResult<WrittenFields> read_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root);

// The record read from `record_text` with what the kept entries' text
// `kept_text` (none: no such file) keeps for it, when they were written with
// exactly that record, as read_written_fields reads them from disk; none when
// the record does not parse.
std::optional<WrittenFields> written_fields_with_kept(std::string_view record_text,
                                                      std::optional<std::string_view> kept_text);

// What "written-fields-kept.json" holds, whatever record it was written
// with: the digest of that record's bytes, and its entries (keys empty).
// None when it is absent or does not read as such; a link in its place is
// storage_link_error, a file the disk fails to give back "cannot read {}".
// For rebuilding a record that was lost: whether a file was the user's
// before stays true of it whatever record came later.
struct StandingKeptFields {
  std::string record_digest;
  WrittenFields entries;
};
Result<std::optional<StandingKeptFields>> read_standing_kept_fields(const HarnessDescriptor& descriptor,
                                                                    std::string_view target_root);

// Whether a record that is absent, or holds no entry, is proven lost: the
// kept entries beside it, which are written only with a record holding
// entries and removed after an emptied record is deleted, name a path the
// standing provider state records as written (`written_paths`). Gives the
// first such path. None when nothing proves it: the kept entries are absent,
// do not read as such, or name none of those paths. A link in their place is
// storage_link_error, a file the disk fails to give back "cannot read {}".
Result<std::optional<std::string>> kept_fields_prove_record(const HarnessDescriptor& descriptor,
                                                            std::string_view target_root,
                                                            const std::vector<std::string>& written_paths);

// The digest the kept entries name the record by: that of its compact text.
std::string written_fields_digest(const WrittenFields& record);

// Writes the kept entries that go with `record` beside it, or removes them
// when it keeps nothing beyond its keys; never through a link. A writer of
// the record calls it before putting a record that keeps more in place, and
// after putting one that keeps nothing more, so that no record ever stands
// whose kept entries were not made durable first.
Result<void> store_kept_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                               const WrittenFields& record);

// Replaces the record and its kept entries with `record`, never through a
// link; an empty record deletes both files. The kept entries are written
// before the record that claims keys on their strength, and removed only
// after it, so that no record ever stands whose earlier values were not
// made durable first. A crash between the two leaves kept entries made for
// another record, which are then not used.
Result<void> store_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                  const WrittenFields& record);

// Sets `relative`'s entry to `owned`, replacing what was recorded for it.
// Creates the control directory (owner-only, as every creator of it does)
// when absent, never through a link, then replaces the record atomically.
ProtocolResult<void> record_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, OwnedFields owned);

// Removes `relative`'s member; deletes the record when it was the last. A
// record that does not parse, or is reached only through a link, has
// nothing to forget; a record the disk fails to read back, or that cannot
// be rewritten or removed durably, is a failure, since the change that
// forgets is not done without it.
ProtocolResult<void> forget_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                           std::string_view relative);

// The paths the record enters as unproven. Such a file is never removed or
// replaced whole: a change that would withdraw it forgets its entry instead,
// so that the provider no longer claims it, and leaves it as it is.
std::set<std::string, std::less<>> unproven_paths(const WrittenFields& record);

}  // namespace tolo
