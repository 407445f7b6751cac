/*
 * Removes trees depth first through two functions that call each other: one empties an open
 * directory name by name, the other removes a single name and empties it first when it is a
 * directory. Each level works relative to its parent's descriptor and keeps one descriptor open
 * until its subtree is gone.
 */
#include "storage/fs/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "storage/fs/directory_names.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

SysResult<void> empty_directory_at(int dir, ClosedDirectories closed) {
  auto names = list_names_at(dir);
  if (!names) return sys_fail(names.error().failure.err);
  for (const std::string& name : *names)
    if (auto removed = remove_tree_at(dir, name, closed); !removed) return removed;
  return {};
}

SysResult<void> remove_tree_at(int parent, std::string_view name, ClosedDirectories closed) {
  const std::string owned(name);
  struct stat st {};
  if (::fstatat(parent, owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? SysResult<void>{} : sys_fail(errno);
  if (!S_ISDIR(st.st_mode)) {
    const int err = remove_entry(parent, owned);
    return err == 0 || err == ENOENT ? SysResult<void>{} : sys_fail(err);
  }
  // O_NOFOLLOW makes the open fail if a link has taken the directory's place since the fstatat
  // above.
  UniqueFd dir(::openat(parent, owned.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return sys_fail(errno);
  if (closed == ClosedDirectories::make_owned && (st.st_mode & 0700) != 0700)
    if (int err = set_mode(dir.get(), 0700); err != 0) return sys_fail(err);
  if (auto emptied = empty_directory_at(dir.get(), closed); !emptied) return emptied;
  const int err = remove_empty_directory(parent, owned);
  return err == 0 || err == ENOENT ? SysResult<void>{} : sys_fail(err);
}

}  // namespace tolo
