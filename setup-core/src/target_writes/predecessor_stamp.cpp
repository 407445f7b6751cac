#include "setup-core/src/target_writes/predecessor_stamp.hpp"

#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "storage/atomic/fsync.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

ProtocolResult<void> adopt_old_stamp(std::string_view control_directory, std::string_view stamp_path) {
  const std::string adopted = join_path(control_directory, kAdoptedDirectoryName);
  if (auto made = create_directory_all(adopted); !made)
    return refuse(ReasonCode::provider_unavailable, "{} cannot be created: {}", adopted, made.error().message());
  // The stamp is moved into a directory of the provider's own; a link in its
  // place would carry it somewhere else.
  struct stat st {};
  if (::lstat(adopted.c_str(), &st) != 0)
    return refuse(ReasonCode::provider_unavailable, "{} cannot be created: {}", adopted, errno_text(errno));
  if (!S_ISDIR(st.st_mode))
    return refuse(ReasonCode::provider_unavailable, "{} cannot be created: {}", adopted,
                  S_ISLNK(st.st_mode) ? "it is a symbolic link" : errno_text(ENOTDIR));

  const std::string name(file_name(stamp_path).value_or(stamp_path));
  const std::string destination = join_path(adopted, name);
  // Never over an earlier adopted stamp: it is the only copy of it.
  if (auto moved = move_entry_without_replacing(AT_FDCWD, stamp_path, AT_FDCWD, destination); !moved)
    return refuse(ReasonCode::provider_unavailable, "{} could not be moved to {}: {}", stamp_path, destination,
                  errno_text(moved.error().value()));
  TOLO_TRY_PROTOCOL(flush_directory(adopted));
  if (auto parent = parent_path(stamp_path)) TOLO_TRY_PROTOCOL(flush_directory(*parent));
  return {};
}

ProtocolResult<void> return_adopted_stamp(std::string_view target_root, std::string_view control_name,
                                          std::string_view stamp_name) {
  const std::string name(stamp_name);
  const std::string adopted_name(kAdoptedDirectoryName);
  UniqueFd root(::open(std::string(target_root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};
  UniqueFd control(::openat(root.get(), std::string(control_name).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!control) return {};
  UniqueFd adopted(::openat(control.get(), adopted_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!adopted) return {};  // absent, or not the directory adopt moves stamps into

  struct stat st {};
  if (::fstatat(adopted.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    if (auto moved = move_entry_without_replacing(adopted.get(), name, root.get(), name); !moved) {
      const std::string from = join_path(join_path(join_path(target_root, control_name), adopted_name), name);
      return refuse(ReasonCode::provider_unavailable, "{} could not be moved back to {}: {}", from,
                    join_path(target_root, name), errno_text(moved.error().value()));
    }
    if (int err = fsync_retrying(root.get()); err != 0)
      return std::unexpected(to_protocol_error(directory_flush_error(target_root, err)));
    if (int err = fsync_retrying(adopted.get()); err != 0)
      return std::unexpected(to_protocol_error(
          directory_flush_error(join_path(join_path(target_root, control_name), adopted_name), err)));
  }
  // The apply made "adopted" to hold this stamp; emptied, it goes too. Best
  // effort: an empty directory that comes back after a crash holds nothing.
  if (remove_empty_directory(control.get(), adopted_name) == 0) fsync_retrying(control.get());
  return {};
}

}  // namespace tolo
