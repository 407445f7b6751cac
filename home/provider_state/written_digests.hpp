#pragma once
// The digests of what the provider last wrote into a target: of each file
// it wrote whole, and of each value it wrote under a key it owns in a shared
// file. Only the commands that decide by them (a forward change, the
// backup-path apply that keeps them in its slot) read them, so they are
// kept apart from the provider state file, which every command reads:
// "written-digests.json" in the control directory, naming the digest of the
// state file's bytes it was written with. Beside any other state file it
// proves nothing, so a record left from another moment (a crash between
// the two writes, a state file an earlier build wrote since) is never taken
// as proof. A file or key a record names no digest for proves nothing
// either way: the file's digest, else the target identity, stands in for it.
//
// An earlier build kept the same digests inside the state file, as
// "written_file_digests" and "written_key_digests"; such a file is still
// read with them (see LoadedProviderState::kept_inside).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"

namespace tolo {

// path -> digest text of the file as this provider wrote it.
using WrittenDigests = std::map<std::string, std::string, std::less<>>;
// path -> key -> digest text of the value under it (owned_key_value_digest,
// which a re-indented file does not change).
using WrittenKeyDigests = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

struct WrittenDigestSet {
  WrittenDigests files;
  WrittenKeyDigests keys;
  bool empty() const { return files.empty() && keys.empty(); }
  bool operator==(const WrittenDigestSet&) const = default;
};

inline constexpr std::string_view kWrittenDigestsName = "written-digests.json";
// The members an earlier build kept inside the state file, and that the
// record keeps now.
inline constexpr std::string_view kWrittenDigestsMember = "written_file_digests";
inline constexpr std::string_view kWrittenKeyDigestsMember = "written_key_digests";

// "{control directory}/written-digests.json", relative to the target.
std::string written_digests_relative_path(const HarnessDescriptor& descriptor);

// The members' JSON forms, and back; a member that is no digest text is
// passed over rather than making what holds it unreadable.
json::Value encode_written_digests(const WrittenDigests& digests);
json::Decoded<WrittenDigests> decode_written_digests(const json::Value& value);
json::Value encode_written_key_digests(const WrittenKeyDigests& digests);
json::Decoded<WrittenKeyDigests> decode_written_key_digests(const json::Value& value);

// The record's bytes for the state file whose bytes are `state_bytes`.
std::string encode_written_digests_record(std::string_view state_bytes, const WrittenDigestSet& digests);

// The digests the record's bytes keep for the state file whose bytes digest
// to `state_digest`: none (an empty set) when they do not read as the record
// or were written with another state file.
WrittenDigestSet decode_written_digests_record(std::string_view bytes, std::string_view state_digest);

// Whether `bytes` read as the record, for whatever state file.
bool is_written_digests_record(std::string_view bytes);

// The record as it stands in the control directory of `target`, for the
// state file whose bytes digest to `state_digest`, reached without
// following a link: empty when absent, when it does not read as the record
// or when it goes with another state file. Refused: a link in its place
// (storage_link_error), a directory or special file there ("{path} is a
// directory" / "{path} is not a regular file", with wrong_entry_type kept as
// the failure), each followed by "; recover-operation --target {target}
// --json moves it aside into the backup archive, and the command can then be
// run again"; a read
// that failed, "cannot read {path}: {system error}" (state_unavailable), the
// failed call kept, so that nothing is moved over it.
Result<WrittenDigestSet> read_written_digests_record(const HarnessDescriptor& descriptor, std::string_view target,
                                                     std::string_view state_digest);

}  // namespace tolo
