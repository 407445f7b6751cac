/*
 * Turns a typed target into a PoolLocation, and opens a pool beneath a control directory that is
 * already held open. The overloads taking a harness descriptor resolve the target and pass the
 * result to the ResolvedTarget overload, so both ways in share one body. Preparing goes through
 * calls that can fail, while locating only joins names.
 */
#include "backups/pool_location.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "model/harness_descriptor.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

Result<ResolvedTarget> resolve(const HarnessDescriptor& descriptor, std::string_view target) {
  return resolve_target_directory(target, descriptor.control_directory);
}

}  // namespace

ProtocolResult<PoolLocation> prepare_control_storage(const HarnessDescriptor& descriptor, std::string_view target) {
  return prepare_control_storage(TOLO_TRY_PROTOCOL(resolve(descriptor, target)));
}

ProtocolResult<PoolLocation> prepare_control_storage(ResolvedTarget resolved) {
  // Order matters: create_backup_pool is given the directory this call returns. The target is
  // moved only in the return, after its last use.
  auto control = TOLO_TRY_PROTOCOL(ensure_private_directory(resolved));
  auto pool = TOLO_TRY_PROTOCOL(create_backup_pool(control));
  return PoolLocation{std::move(resolved), std::move(control), std::move(pool)};
}

ProtocolResult<PoolLocation> locate_backup_pool(const HarnessDescriptor& descriptor, std::string_view target) {
  return locate_backup_pool(TOLO_TRY_PROTOCOL(resolve(descriptor, target)));
}

PoolLocation locate_backup_pool(ResolvedTarget resolved) {
  // The control path is taken from the target, and the pool path from the control path, before the
  // return moves both.
  std::string control = resolved.control_directory();
  BackupPool pool{join_path(control, kBackupPoolName), kRetentionBound};
  return PoolLocation{std::move(resolved), std::move(control), std::move(pool)};
}

Result<std::optional<UniqueFd>> hold_backup_pool(int control_fd, std::string_view pool) {
  if (control_fd < 0) return std::optional<UniqueFd>{};
  auto held = open_directory_at(control_fd, kBackupPoolName);
  if (held) return std::optional<UniqueFd>(std::move(*held));
  int err = held.error().value();
  // An O_DIRECTORY open of a link reports ENOTDIR.
  struct stat st {};
  // Looking at the name itself tells a link from a plain file. A file keeps ENOTDIR and ends in
  // failed_look_error.
  if (err == ENOTDIR && ::fstatat(control_fd, std::string(kBackupPoolName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    err = ELOOP;
  if (err == ENOENT) return std::optional<UniqueFd>{};
  if (err == ELOOP) return fail(storage_link_error(pool));
  return fail(failed_look_error(pool, err));
}

ProtocolResult<PoolLocation> locate_backup_pool_for_planning(const HarnessDescriptor& descriptor, std::string_view target) {
  return locate_backup_pool(descriptor, target);
}

}  // namespace tolo
