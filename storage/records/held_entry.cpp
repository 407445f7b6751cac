/*
 * Examines files and the directory itself through a descriptor the caller keeps open, and turns
 * failures into the records errors or bare system errors.
 */
#include "storage/records/held_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "storage/atomic/fsync.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/records/records_errors.hpp"

namespace tolo {

SysResult<std::optional<struct stat>> stat_held_entry(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is a success holding an empty optional, so callers must test both the result and the
    // optional inside it.
    if (errno == ENOENT) return std::optional<struct stat>{};
    return sys_fail(errno);
  }
  // The bound is inclusive: 268435456 bytes pass, one more is refused.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > kHeldEntryMaxBytes)
    return std::unexpected(held_object_changed());
  return std::optional<struct stat>{st};
}

Result<Identity> held_directory_identity(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return std::unexpected(records_inconsistent_error(errno_code(errno)));
  return identity_of(st);
}

Result<void> sync_held_directory(int dir) {
  if (int err = fsync_directory_at(dir); err != 0) return std::unexpected(records_call_error(dir, "", errno_code(err)));
  return {};
}

}  // namespace tolo
