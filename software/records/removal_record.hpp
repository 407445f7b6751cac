#pragma once
// The step record of a version removal: the 'removal' row of the command in
// the software store, kept for as long as the removal runs. It names the
// quarantine the tree takes, keeps the version's receipt whole as it was
// when the removal began and, when the removed version was the exposed one,
// the stamps of the three bin members to withdraw; its phase says how far
// the removal has come.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/records/operation_records.hpp"
#include "software/records/receipt.hpp"
#include "software/records/store_records.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace removal {

inline constexpr std::uint32_t kRecordSchemaVersion = 2;

// prepared: recorded, the tree under its version name (or already renamed
// without the record saying so); quarantined: the tree under its
// quarantine name; cleaned: tree and exposure gone, receipt and record left.
enum class Phase : std::uint8_t { prepared, quarantined, cleaned };
std::string_view phase_text(Phase phase);

struct Record {
  std::uint32_t schema_version = kRecordSchemaVersion;
  std::string command;
  std::string version;
  std::string quarantine;
  Identity root_identity;
  Receipt receipt;
  // The exposure to withdraw; every stamp present.
  std::optional<Snapshot> exposure;
  Phase phase = Phase::prepared;
  std::optional<operation::Binding> operation;
  // The tree differed from its receipt when the removal began: its identity
  // as found. It is set aside whole, whatever it holds, not emptied against
  // the receipt.
  std::optional<Identity> damaged_identity;
  // In place of `exposure`: an exposure found damaged that still named the
  // version, its members as found (missing ones null). A foreign member (a
  // regular file at bin/<command>, a link at the version file or the
  // manifest, a directory) is set aside; the others are withdrawn.
  std::optional<Snapshot> damaged_exposure;
  // The version's tree was already gone when the removal began: it takes
  // the receipt (and an exposure naming the version) away, and answers that
  // it removed no tree.
  bool tree_absent = false;

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace removal

// A removal under way: the record with the prefix it acts in.
struct PendingRemoval {
  std::string prefix_path;
  UniqueFd prefix;
  removal::Record record;

  PrefixAt at() const { return {prefix_path, prefix.get()}; }
};

inline RecordRef removal_record_key(std::string_view command) {
  return RecordRef{RecordKind::removal, std::string(command), ""};
}

std::string write_removal_record_json(const removal::Record& record);
Result<removal::Record> decode_removal_record(std::string_view payload);

// The prefix opened again by path is the recorded root, and the store's
// active operation is exactly the record's (none when it names none).
Result<void> check_removal_context(const PendingRemoval& pending);

// The exposure the removal withdraws, whole or as found; none when it
// withdraws nothing.
const Snapshot* withdrawn_exposure(const removal::Record& record);

// The set-aside directory (relative to the prefix) the removal moves what it
// found damaged into; none when it moves nothing.
std::optional<std::string> removal_set_aside(const removal::Record& record);

// check_removal_context, then the upsert of the record's payload.
Result<void> write_removal_record(const PendingRemoval& pending);

}  // namespace tolo
