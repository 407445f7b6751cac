#include "backups/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "backups/completed_slots.hpp"
#include "backups/slot_hold.hpp"
#include "backups/slot_removal.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// The marker's own name is followed, as holds have always been seen; the
// slot is reached without a link beneath the pool held open (`pool_fd`, -1
// when it could not be opened). A slot, or a marker, that cannot be looked
// at is kept: a failed look proves no hold absent.
bool hold_marker_present(int pool_fd, const BackupRef& ref) {
  if (pool_fd < 0) return true;
  auto fd = open_directory_at(pool_fd, ref);
  if (!fd) return true;
  struct stat st {};
  const std::string marker(kHoldMarkerName);
  // Nothing there, or a link that leads nowhere, holds nothing.
  if (::fstatat(fd->get(), marker.c_str(), &st, 0) != 0) return errno != ENOENT && errno != ELOOP && errno != ENOTDIR;
  return S_ISREG(st.st_mode);
}

}  // namespace

Result<void> prune_pool(const HarnessDescriptor& descriptor, const BackupPool& pool,
                        const std::optional<BackupRef>& spared, const std::optional<BackupRef>& written) {
  const std::vector<BackupRef> refs = TOLO_TRY(list_completed_slot_refs(descriptor, pool.path, written));
  // The pool is reached once; each slot's marker is looked at beneath it.
  const auto pool_fd = open_link_free(pool.path, O_PATH | O_DIRECTORY);
  unsigned kept = 0;
  for (const BackupRef& ref : refs) {
    const std::string slot = join_path(pool.path, ref);
    if (ref == spared || hold_marker_present(pool_fd ? pool_fd->get() : -1, ref)) continue;
    if (kept < pool.retention_bound) {
      ++kept;
      continue;
    }
    if (auto removed = remove_pool_entry(pool.path, ref); !removed)
      return fail_errno(ErrorCode::state_unavailable, removed.error().value(), "cannot prune {}", slot);
    // Best effort: a pruned slot that comes back after a crash is only kept
    // longer.
    fsync_directory(pool.path);
  }
  return {};
}

}  // namespace tolo
