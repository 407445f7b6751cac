#pragma once
// The installation record: the one 'installation' row an install or update
// keeps while it runs. It names every object the run will create or
// displace before it does so, and its phase says how far the run came; a
// later apply of the same plan reads it back and rolls the installation back
// or finishes it. The transaction that ends the operation deletes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/observation/tree_entry.hpp"
#include "software/records/operation_records.hpp"
#include "software/records/store_records.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace installation {

inline constexpr std::uint32_t kRecordSchemaVersion = 5;

enum class Phase : std::uint8_t { preparing, extracting, promoting, promoted };
std::string_view phase_text(Phase phase);

// A promoted tree found changed before the installation ended: the stage it
// was extracted into and sealed as, and its identity.
struct ChangedTree {
  std::string stage;
  Identity identity;

  friend bool operator==(const ChangedTree&, const ChangedTree&) = default;
};

struct Record {
  std::uint32_t schema_version = kRecordSchemaVersion;
  std::string command;
  std::string version;
  std::string member;
  std::string stage;
  std::string quarantine;
  Identity root_identity;
  std::optional<Identity> stage_identity;
  std::optional<Identity> previous_identity;
  std::optional<std::string> previous_digest;
  std::optional<std::vector<receipt::Entry>> previous_entries;
  bool legacy = false;
  std::string artifact_sha256;
  std::optional<std::string> sealed_digest;
  Phase phase = Phase::preparing;
  Snapshot launch;
  std::optional<operation::Binding> operation;
  std::optional<std::uint64_t> files;
  // The tree at the version's name differed from its receipt: `previous_*`
  // hold it as observed, and once the new tree is in place it is set aside
  // whole instead of being removed.
  bool previous_damaged = false;
  // The exposure was found damaged: `launch` holds its members as found
  // (missing ones null), and a member the switch would never have written
  // (a regular file at bin/<command>, a link at the version file or the
  // manifest, a directory) is set aside before the switch.
  bool launch_damaged = false;
  // The promoted tree differed from its seal (a program started from it
  // wrote there before the installation ended): it is set aside whole, as
  // found, under <set-aside>/<its stage's name without the dot>/<version>,
  // and the version's tree is extracted again into `stage`, which then
  // names a new stage. While that tree is awaited `stage_identity` is null;
  // the new stage is recorded by identity once made, and sealed anew before
  // it is renamed into place.
  std::optional<ChangedTree> changed_tree;

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace installation

// A record with what travels beside it in memory: the prefix path and the
// held prefix directory.
struct RecordedInstallation {
  std::string prefix_path;
  UniqueFd prefix;
  installation::Record record;

  PrefixAt at() const { return {prefix_path, prefix.get()}; }
};

inline RecordRef installation_record_key(std::string_view command) {
  return RecordRef{RecordKind::installation, std::string(command), ""};
}

std::string write_installation_record_json(const installation::Record& record);
Result<installation::Record> decode_installation_record(std::string_view payload);

// Re-checks the prefix and the active operation, then upserts the record.
Result<void> write_installation_record(const RecordedInstallation& installation);

// How the record's `launch` snapshot holds its stamps.
SnapshotStamps launch_stamps(const installation::Record& record);

// Whether the installation sets members of bin aside: an exposure found
// damaged that holds a foreign member.
bool sets_members_aside(const installation::Record& record);

// Whether the installation waits for its version's tree to be extracted
// again: its promoted tree was set aside as changed, no new stage recorded.
bool awaits_tree_again(const installation::Record& record);

// The name of a stage of `command`'s installation,
// ".incoming-{command}-{token}"; with no token, the start every such name
// has.
std::string installation_stage_name(std::string_view command, std::string_view token = "");

// Where a changed promoted tree goes below the set-aside directory:
// "<stage without its dot>/<version>".
std::string changed_tree_path(const installation::Record& record);

// The set-aside directory (relative to the prefix) the installation moves
// what it found damaged into; none when it moves nothing.
std::optional<std::string> installation_set_aside(const installation::Record& record);

// The validity rules every stored record meets, for the command resumed.
Result<void> check_installation_record(const RecordedInstallation& installation, std::string_view command);

}  // namespace tolo
