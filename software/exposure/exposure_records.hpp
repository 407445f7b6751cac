#pragma once
// The exposure's store records, byte for byte as written, with their strict
// readers: the 'preparation' record that journals one exposure switch, and
// the 'switch' record a rollback writes. Both go through member tables; the
// stamps and snapshots in them are the codecs the software records share.
// Every refusal is the software catch-all error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/records/store_records.hpp"

namespace tolo {

namespace exposure {

// The identity of a temporary a switch created: so that a resumed switch
// reopens only that very file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // & 07777

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a switch puts in place for one member.
struct Expected {
  std::uint64_t length = 0;
  std::string content;  // a link's target, or a file's digest text
  bool link = false;
  std::optional<std::uint32_t> mode;

  friend bool operator==(const Expected&, const Expected&) = default;
};

struct Binding {
  Identity root_identity;
  Identity bin_identity;
  std::string predecessor_digest;
  std::string version;
  std::string member;
  std::array<std::string, kExposureMemberCount> names;
  std::array<Expected, kExposureMemberCount> expected;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Entry {
  std::string temporary;
  std::optional<FileIdentity> identity;
  std::optional<Stamp> sealed;

  friend bool operator==(const Entry&, const Entry&) = default;
};

inline constexpr std::uint32_t kPreparationSchemaVersion = 2;

// The 'preparation' record: the journal of one switch.
struct Record {
  std::uint32_t schema_version = kPreparationSchemaVersion;
  Binding binding;
  std::array<Entry, kExposureMemberCount> entries;

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace exposure

// The 'switch' record a rollback keeps while it re-exposes a version.
struct SwitchRecord {
  std::uint32_t schema_version = 1;
  std::string command;
  std::string version;
  std::string member;
  std::string receipt_digest;
  Snapshot predecessor;
  // Set once a rollback that stopped is given up, its version's tree no
  // longer matching its receipt: bin as it stood then, from which the
  // version `predecessor` exposed is exposed again. Written only then.
  std::optional<Snapshot> abandoned;
};

// The compact JSON of a snapshot, as a switch's predecessor digest takes it.
std::string encode_snapshot_json(const Snapshot& snapshot);
std::string write_preparation_record_json(const exposure::Record& record);
Result<exposure::Record> decode_preparation_record(std::string_view bytes);
std::string write_switch_record_json(const SwitchRecord& record);
// A 'switch' record as stored; its schema and command are judged by the
// rollback that reads it.
Result<SwitchRecord> decode_switch_record(std::string_view bytes);

RecordRef build_preparation_record_key(std::string_view command);
RecordRef build_switch_record_key(std::string_view command);

// Stores the command's 'preparation' row after proving that the prefix and
// its bin are still the bound directories (held as `prefix_fd`, `bin_fd`).
Result<void> write_preparation_record(std::string_view prefix_path, int prefix_fd, int bin_fd, std::string_view command,
                                      const exposure::Record& record);
// The command's 'preparation' record, none without a store or row.
Result<std::optional<exposure::Record>> load_preparation_record(int prefix, std::string_view command);
Result<void> write_switch_record(int prefix, const RecordRef& key, const SwitchRecord& record);

bool member_names_equal(const exposure::Binding& a, const exposure::Binding& b);
bool expected_members_equal(const exposure::Binding& a, const exposure::Binding& b);

// The identity of a newly created temporary: a regular file with one link.
Result<exposure::FileIdentity> temporary_file_identity(const struct stat& status);

}  // namespace tolo
