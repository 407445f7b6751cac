#include "backups/restore_source.hpp"

#include <sys/stat.h>

#include "backups/completed_slots.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

ProtocolResult<SlotRecord> select_restore_backup(std::string_view pool, std::optional<std::string_view> backup_ref) {
  if (backup_ref) {
    auto ref = TOLO_TRY_PROTOCOL(parse_backup_slot_ref(*backup_ref));
    auto records = TOLO_TRY_PROTOCOL(list_completed_slots(pool));
    for (auto& record : records)
      if (record.backup_ref == ref) return std::move(record);
    return refuse(ReasonCode::provider_unavailable, "{} is not a completed backup of this target", *backup_ref);
  }
  auto records = TOLO_TRY_PROTOCOL(list_completed_slots(pool));
  if (records.empty()) return refuse(ReasonCode::provider_unavailable, "this target has no backup to restore");
  return std::move(records.front());
}

Result<std::string> open_completed_slot_payload(std::string_view pool, std::string_view backup_ref) {
  const std::string slot = join_path(pool, backup_ref);
  struct stat st {};
  if (::stat(join_path(slot, kSlotRecordName).c_str(), &st) != 0)
    return fail(ErrorCode::integrity_mismatch, "backup {} is absent or incomplete", backup_ref);
  auto record = TOLO_TRY(read_slot_record(slot));
  if (!record) return fail(ErrorCode::integrity_mismatch, "backup completion record is absent");
  if (record->backup_ref != backup_ref) return fail(ErrorCode::integrity_mismatch, "backup reference does not match its slot");
  std::string payload = join_path(slot, kSlotPayloadName);
  if (record->native_snapshot) TOLO_TRY_VOID(check_snapshot_inventory(*record->native_snapshot, payload));
  return payload;
}

}  // namespace tolo
