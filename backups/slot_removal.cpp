#include "backups/slot_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage/fs/directory_names.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

SysResult<void> remove_at(int parent_fd, const std::string& name);

// Empties the open directory `dir_fd`. The names are gathered before any is
// removed, so the listing never runs over entries that are disappearing.
SysResult<void> empty_directory(int dir_fd) {
  auto names = list_names_at(dir_fd);
  if (!names) return sys_fail(names.error().failure.err);
  for (const auto& name : *names) {
    if (auto removed = remove_at(dir_fd, name); !removed) return removed;
  }
  return {};
}

SysResult<void> remove_at(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? SysResult<void>{} : sys_fail(errno);
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return sys_fail(errno);
    if ((st.st_mode & 0700) != 0700 && ::fchmod(dir.get(), 0700) != 0) return sys_fail(errno);
    if (auto emptied = empty_directory(dir.get()); !emptied) return emptied;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sys_fail(errno);
    return {};
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return sys_fail(errno);
  return {};
}

}  // namespace

SysResult<void> remove_pool_entry(std::string_view pool, std::string_view name) {
  UniqueFd pool_fd(::open(std::string(pool).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pool_fd) return sys_fail(errno);
  return remove_at(pool_fd.get(), std::string(name));
}

}  // namespace tolo
