#include "setup-core/src/target_writes/predecessor_stamp.hpp"

#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "storage/atomic/fsync.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/path_text.hpp"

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
  if (::renameat2(AT_FDCWD, std::string(stamp_path).c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
    return refuse(ReasonCode::provider_unavailable, "{} could not be moved to {}: {}", stamp_path, destination,
                  errno_text(errno));
  fsync_directory(adopted);
  if (auto parent = parent_path(stamp_path)) fsync_directory(*parent);
  return {};
}

}  // namespace tolo
