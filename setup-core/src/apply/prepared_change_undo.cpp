#include "setup-core/src/apply/prepared_change_undo.hpp"

#include "backups/restore_source.hpp"
#include "backups/backup_pool.hpp"
#include "home/native/native_file_set.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/provider_state/written_digests.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/change_footprint.hpp"
#include "setup-core/src/apply/exact_restore.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"
#include "setup-core/src/target_writes/predecessor_stamp.hpp"
#include "setup-core/src/target_writes/tree_replacement.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// Puts the target's content back from the slot: a native slot through its
// snapshot, an owned-path slot exactly when the journal says what the change
// created, else (a journal written without undo notes) by replacing what
// the provider state records with the payload.
ProtocolResult<void> restore_content(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                     const Journal& journal, std::optional<TargetScope> scope,
                                     const SlotRecord& record, const std::string& payload) {
  const std::string& root = target.canonical_path;
  if (journal.created_paths) TOLO_TRY(withdraw_created_paths(descriptor, target, *journal.created_paths));

  if (record.native_snapshot) {
    const CapturedFileSet current = TOLO_TRY(capture_native_file_set(descriptor, root, scope));
    const NativeSnapshot& saved = *record.native_snapshot;
    if (current.snapshot.base_root != saved.base_root || current.snapshot.roots != saved.roots ||
        current.snapshot.excluded != saved.excluded)
      return refuse(ReasonCode::recovery_required, "native recovery surface differs from this provider");
    TOLO_TRY_PROTOCOL(apply_native_snapshot(saved, payload, current.home));
  } else if (journal.created_paths) {
    TOLO_TRY(copy_payload_exactly(target, payload));
  } else {
    TOLO_TRY(replace_tree_contents(descriptor, target, payload,
                                   TOLO_TRY(load_recorded_written_paths(descriptor, root, scope)),
                                   /*structured=*/false));
  }

  if (journal.written_fields) TOLO_TRY(restore_written_fields(descriptor, target, *journal.written_fields));
  return {};
}

// The provider state as it was before the change: the saved one written
// back, or, when the target had none, the one the change wrote removed.
ProtocolResult<void> restore_provider_state(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                            const SlotRecord& record) {
  const std::string& root = target.canonical_path;
  if (record.previous_provider_state) {
    TOLO_TRY_PROTOCOL(write_provider_state(descriptor, *record.previous_provider_state, root,
                                           {record.previous_written_digests.value_or(WrittenDigests{}),
                                            record.previous_written_key_digests.value_or(WrittenKeyDigests{})}));
    return {};
  }
  if (!record.previous_written_paths) return {};
  // The digest record the change wrote with it goes after it.
  for (const std::string& path :
       {join_path(root, descriptor.state_file), join_path(root, written_digests_relative_path(descriptor))})
    if (auto removed = remove_link_free_file(path); !removed && removed.error().value() != ENOENT)
      return std::unexpected(absent_provider_metadata_error(removed.error().value()));
  return {};
}

}  // namespace

ProtocolResult<BackupRef> put_back_prepared_change(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                   const Journal& journal, std::optional<TargetScope> scope) {
  const ResolvedTarget& target = location.target;
  if (!journal.backup_ref)
    return refuse(ReasonCode::recovery_required,
                  "the journal names no backup, so the pre-operation target cannot be restored{}", kForwardResumeNote);
  const BackupRef ref = TOLO_TRY_PROTOCOL(parse_backup_slot_ref(*journal.backup_ref));
  // The slot is read across every step below: one directory, held.
  const std::optional<HeldRoot> held_slot = hold_slot_directory(location.pool.path, ref);
  const std::string payload = TOLO_TRY_PROTOCOL(open_completed_slot_payload(descriptor, location.pool.path, ref));
  // Only this slot is read: another slot's damaged record must not stand
  // between a target and its undo.
  const auto read = TOLO_TRY_PROTOCOL(read_slot_record(descriptor, join_path(location.pool.path, ref)));
  if (!read) return refuse(ReasonCode::provider_unavailable, "{} is not a completed backup of this target", ref);
  const SlotRecord& record = *read;

  if (const auto& saved = record.previous_provider_state) {
    if (saved->canonical_target != lossy_utf8(target.canonical_path) || saved->provider_id != descriptor.provider_id ||
        saved->harness_id != descriptor.harness_id)
      return refuse(ReasonCode::recovery_required, "saved provider metadata belongs to another target");
  }

  TOLO_TRY(restore_content(descriptor, target, journal, scope, record, payload));
  if (!record.native_snapshot) {
    const std::vector<std::string> restored = TOLO_TRY(payload_file_paths(payload));
    TOLO_TRY_PROTOCOL(remove_staging_leftovers(target.canonical_path, restored));
  }
  if (journal.created_paths) TOLO_TRY_PROTOCOL(remove_staging_leftovers(target.canonical_path, *journal.created_paths));
  if (journal.moves_predecessor_stamp.value_or(false))
    TOLO_TRY(return_adopted_stamp(target.canonical_path, descriptor.control_directory, descriptor.predecessor_stamp));
  TOLO_TRY(restore_provider_state(descriptor, target, record));
  return ref;
}

}  // namespace tolo
