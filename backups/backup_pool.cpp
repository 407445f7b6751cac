#include "backups/backup_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/unicode.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

Result<BackupPool> create_backup_pool(std::string_view control_directory) {
  std::string pool = join_path(control_directory, kBackupPoolName);
  auto fd = create_directories_link_free(pool);
  if (!fd) {
    if (fd.error().value() == ELOOP) return fail(storage_link_error(pool));
    return fail_call(ErrorCode::state_unavailable, fd.error().value(), "cannot create the backup pool at {}", pool);
  }
  if (int err = set_mode(fd->get(), 0700); err != 0)
    return fail_errno(ErrorCode::state_unavailable, err, "cannot protect local recovery storage; {}: {}", pool,
                      errno_text(err));
  return BackupPool{std::move(pool), kRetentionBound};
}

Result<std::vector<std::string>> list_slot_directories(std::string_view pool) {
  auto fd = open_link_free(pool, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    const int err = fd.error().value();
    if (err == ENOENT) return std::vector<std::string>{};
    if (err == ELOOP) return fail(storage_link_error(pool));
    return fail_call(ErrorCode::state_unavailable, err, "cannot list {}", lossy_utf8(pool));
  }
  auto names = list_names_at(fd->get());
  if (!names) {
    const auto& f = names.error();
    if (f.while_reading)
      return fail_call(ErrorCode::state_unavailable, f.failure.err, "cannot read an entry of {}", lossy_utf8(pool));
    return fail_call(ErrorCode::state_unavailable, f.failure.err, "cannot list {}", lossy_utf8(pool));
  }
  std::vector<std::string> slots;
  for (const auto& name : *names) {
    if (!is_valid_utf8(name) || !is_backup_slot_ref(name)) continue;
    // A link named like a slot counts too: it takes the slot's number, and
    // every read of it is refused until recovery moves it aside.
    struct stat st {};
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: no slot. A look that failed is no absent slot.
      if (errno == ENOENT) continue;
      return fail_call(ErrorCode::state_unavailable, errno, "cannot read {}", lossy_utf8(join_path(pool, name)));
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) slots.push_back(join_path(pool, name));
  }
  return slots;
}

Result<BackupRef> next_slot_name(std::string_view pool) {
  auto slots = TOLO_TRY(list_slot_directories(pool));
  std::uint64_t largest = 0;
  for (const auto& slot : slots) largest = std::max(largest, backup_slot_number(file_name(slot).value_or("")));
  auto next = format_backup_ref(largest + 1);
  if (!next)
    return fail(ErrorCode::state_unavailable,
                "the backup pool {} has used every slot number up to slot-999999999999; no new slot can be named",
                lossy_utf8(pool));
  return std::move(*next);
}

}  // namespace tolo
