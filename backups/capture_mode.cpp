#include "backups/capture_mode.hpp"

#include "backups/backup_pool.hpp"
#include "backups/restore_source.hpp"
#include "home/native/native_file_set.hpp"

namespace tolo {

namespace {
bool takes_capture_mode(Operation op) {
  return op == Operation::install || op == Operation::replace || op == Operation::backup || op == Operation::remove ||
         op == Operation::reset;
}
}  // namespace

ProtocolResult<std::optional<NativeCapture>> check_capture_mode(const HarnessDescriptor& d, std::string_view home,
                                                                std::optional<TargetScope> scope, Operation operation,
                                                                std::optional<std::string_view> capture_mode,
                                                                std::string_view pool,
                                                                std::optional<std::string_view> restore_ref) {
  if (capture_mode && (*capture_mode != kCompleteNativeMode || !takes_capture_mode(operation)))
    return refuse(ReasonCode::unsupported_operation,
                  "capture-mode complete_native is supported only for native configuration mutations");

  std::optional<NativeSnapshot> saved;
  if (operation == Operation::restore) {
    auto record = TOLO_TRY(select_restore_backup(d, pool, restore_ref));
    const std::optional<HeldRoot> held_slot = hold_slot_directory(pool, record.backup_ref);
    TOLO_TRY_PROTOCOL(open_completed_slot_payload(d, pool, record.backup_ref));
    saved = std::move(record.native_snapshot);
  }
  if (!capture_mode && !saved) return std::optional<NativeCapture>{};

  auto current = TOLO_TRY(capture_native_file_set(d, home, scope));
  const NativeSnapshot& now = current.snapshot;
  if (saved && (saved->base_root != now.base_root || saved->roots != now.roots || saved->excluded != now.excluded))
    return refuse(ReasonCode::unsupported_native_surface,
                  "the saved native surface differs from this provider's declared coverage");

  NativeCapture capture;
  capture.current_digest = TOLO_TRY_PROTOCOL(native_snapshot_digest(now));
  if (saved) capture.restore_digest = TOLO_TRY_PROTOCOL(native_snapshot_digest(*saved));
  capture.base_root = saved ? saved->base_root : now.base_root;
  capture.roots = now.roots;
  capture.excluded = now.excluded;
  return std::optional<NativeCapture>(std::move(capture));
}

}  // namespace tolo
