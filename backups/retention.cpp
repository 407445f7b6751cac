#include "backups/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "backups/completed_slots.hpp"
#include "backups/slot_hold.hpp"
#include "backups/slot_removal.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// The marker's own name is followed, as holds have always been seen; the
// slot is reached without a link. A slot that cannot be looked at is kept.
bool hold_marker_present(const std::string& slot) {
  auto fd = open_link_free(slot, O_PATH | O_DIRECTORY);
  if (!fd) return true;
  struct stat st {};
  const std::string marker(kHoldMarkerName);
  return ::fstatat(fd->get(), marker.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<void> prune_pool(const HarnessDescriptor& descriptor, const BackupPool& pool,
                        const std::optional<BackupRef>& spared) {
  auto records = TOLO_TRY(list_completed_slots(descriptor, pool.path));
  unsigned kept = 0;
  for (const auto& record : records) {
    const std::string slot = join_path(pool.path, record.backup_ref);
    if (record.backup_ref == spared || hold_marker_present(slot)) continue;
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
