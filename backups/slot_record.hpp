#pragma once
// The record of a completed backup slot, "slot.json" in the slot directory:
// which kind of capture the payload holds, which slot it belongs to, which
// operation the capture preceded, and the target's provider state and
// written paths before that change. Its presence marks the slot completed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backups/backup_pool.hpp"
#include "model/backup_ref.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "home/native/native_snapshot.hpp"
#include "home/provider_state/provider_state.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kSlotRecordName = "slot.json";
inline constexpr std::string_view kSlotPayloadName = "payload";

// The largest record this build reads; a native snapshot of a large home is
// its bulk.
inline constexpr std::size_t kMaxSlotRecordBytes = std::size_t{64} << 20;

struct SlotRecord {
  std::uint32_t schema_version = 1;  // 1: owned paths; 2: native snapshot members
  BackupRef backup_ref;
  std::string operation;
  std::string operation_id;
  std::string target_identity_digest;
  std::optional<std::string> setup_id;
  std::optional<std::string> setup_definition_digest;
  std::optional<NativeSnapshot> native_snapshot;  // present exactly for schema 2
  std::optional<std::vector<std::string>> previous_written_paths;
  std::optional<ProviderState> previous_provider_state;
  // The written-fields record before the change (empty: there was none), so
  // that a restore puts the ownership of keys back with the files. Absent in
  // records written before it was kept. Its keys are the member
  // "previous_written_fields", as older builds read it; what it kept of the
  // user's stands in "previous_written_fields_kept" beside it.
  std::optional<WrittenFields> previous_written_fields;
  // The digests that proved what that provider state's writer wrote (in
  // the state file, or in the digest record that went with it), so that an
  // undo writes them back with it; absent when there were none.
  std::optional<WrittenDigests> previous_written_digests;
  // The same for the digests of the values under owned keys.
  std::optional<WrittenKeyDigests> previous_written_key_digests;
};

// What a change hands its capture for the record: the operation and its
// identifier, the target digest measured before the capture, and the setup,
// written paths and provider state the target recorded before the change.
struct SlotRecordInputs {
  std::string operation;
  std::string operation_id;
  std::string target_identity_digest;
  std::optional<std::string> setup_id;
  std::optional<std::string> setup_definition_digest;
  std::vector<std::string> previous_written_paths;
  std::optional<ProviderState> previous_provider_state;
  std::optional<WrittenFields> previous_written_fields;
  std::optional<WrittenDigests> previous_written_digests;
  std::optional<WrittenKeyDigests> previous_written_key_digests;
};

// A schema 1 record of the inputs for the slot `ref`, with the previous
// written paths always present; a native capture then makes it schema 2.
SlotRecord new_slot_record(const BackupRef& ref, SlotRecordInputs inputs);

// The record's JSON object: the five required members, the two setup
// members (null when none), then the snapshot, written paths, provider
// state and written-fields record only when present. "slot.json" holds its
// canonical JSON.
json::Value slot_record_to_json(const SlotRecord& record);

// Completes a slot: writes "slot.json" in `slot_directory` by atomic
// replacement, then prunes the pool (sparing `spared`, see prune_pool).
// Gives the record back; a failed write leaves the slot incomplete, a failed
// prune leaves it completed and is still returned.
Result<SlotRecord> write_slot_record(const HarnessDescriptor& descriptor, const BackupPool& pool,
                                     std::string_view slot_directory, SlotRecord record,
                                     const std::optional<BackupRef>& spared = std::nullopt);

// None when the slot has no "slot.json" (not completed). Otherwise the
// validated record, read without following a link at any component (a link
// is storage_link_error), or state_unavailable "cannot read {}: {cause}", "{} does not parse
// as a backup record", "backup schema {} does not match a supported recovery
// record", or integrity_mismatch for a path that is not a clean relative path
// (previous written paths, the embedded state's paths, the snapshot's roots,
// exclusions and entries). Previous written paths, which come from a provider
// state, and the paths of the previous written-fields record must also lie
// within the declared native namespaces.
Result<std::optional<SlotRecord>> read_slot_record(const HarnessDescriptor& descriptor, std::string_view slot_directory);
// The same beneath the pool `pool` the caller holds open at `pool_fd`
// (-1: by path, as above); `slot_directory` is a slot path of `pool`.
Result<std::optional<SlotRecord>> read_slot_record_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                      std::string_view pool, std::string_view slot_directory);

}  // namespace tolo
