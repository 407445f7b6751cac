#include "backups/retention.hpp"

#include <sys/stat.h>

#include "backups/completed_slots.hpp"
#include "backups/slot_hold.hpp"
#include "backups/slot_removal.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

bool hold_marker_present(const std::string& slot) {
  struct stat st {};
  return ::stat(join_path(slot, kHoldMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<void> prune_pool(const HarnessDescriptor& descriptor, const BackupPool& pool) {
  auto records = TOLO_TRY(list_completed_slots(descriptor, pool.path));
  unsigned kept = 0;
  for (const auto& record : records) {
    const std::string slot = join_path(pool.path, record.backup_ref);
    if (hold_marker_present(slot)) continue;
    if (kept < pool.retention_bound) {
      ++kept;
      continue;
    }
    if (auto removed = remove_pool_entry(pool.path, record.backup_ref); !removed)
      return fail_errno(ErrorCode::state_unavailable, removed.error().value(), "cannot prune {}", slot);
    // Best effort: a pruned slot that comes back after a crash is only kept
    // longer.
    fsync_directory(pool.path);
  }
  return {};
}

}  // namespace tolo
