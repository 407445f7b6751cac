/*
 * Opens paths relative to a directory descriptor without following links. open_beneath walks the
 * components itself, while open_strictly_beneath leaves the whole walk to the kernel and also
 * refuses mount crossings. The other openers add flags to one of these two, and
 * open_regular_beneath also checks the type of what was opened.
 */
#include "storage/fs/confined.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "storage/fs/path_text.hpp"

namespace tolo {

SysResult<bool> entry_stands_at(int dir_fd, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return sys_fail(errno);
}

SysResult<UniqueFd> open_beneath(int dir_fd, std::string_view relative_path, int flags, mode_t mode) {
  std::vector<std::string_view> components;
  for (std::string_view c : path_components(relative_path)) {
    // Refused before anything is opened, so even "a/../b", which would stay inside, fails.
    if (c == "/" || c == "..") return sys_fail(EXDEV);
    if (c != ".") components.push_back(c);
  }
  // A path of only "." components means the directory itself, while an empty path fails with
  // ENOENT as it does in the system's own open.
  if (components.empty()) {
    if (relative_path.empty()) return sys_fail(ENOENT);
    components.emplace_back(".");
  }

  UniqueFd current;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string name(components[i]);
    // O_NOFOLLOW guards only the last component of a path, so each directory is opened by its
    // single name.
    UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return sys_fail(errno);
    // `current` owns the directory that `at` borrows; it is replaced only after the next one has
    // been opened through it.
    current = std::move(next);
    at = current.get();
  }
  const std::string last(components.back());
  UniqueFd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return sys_fail(errno);
  return fd;
}

SysResult<void> require_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_fail(errno);
  if (S_ISDIR(st.st_mode)) return sys_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return sys_fail(EINVAL);
  return {};
}

SysResult<UniqueFd> open_regular_beneath(int dir_fd, std::string_view relative_path, int flags, mode_t mode) {
  auto fd = open_beneath(dir_fd, relative_path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return fd;
  // The check follows the open, so it judges the file actually held; O_NONBLOCK stays set on the
  // descriptor returned.
  if (auto regular = require_regular_file(fd->get()); !regular) return std::unexpected(regular.error());
  return fd;
}

SysResult<UniqueFd> open_strictly_beneath(int dir_fd, std::string_view relative_path, int flags, mode_t mode) {
  const std::string path(relative_path);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 fails with EINVAL on a nonzero mode when nothing is to be created, where openat would
  // ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename or mount raced the walk; it is safe to walk again.
    if (errno != EINTR && errno != EAGAIN) return sys_fail(errno);
  }
}

SysResult<UniqueFd> create_strictly_beneath(int dir_fd, std::string_view relative_path, int flags, mode_t mode) {
  return open_strictly_beneath(dir_fd, relative_path, flags | O_CREAT | O_EXCL, mode);
}

SysResult<UniqueFd> open_directory_at(int dir_fd, std::string_view relative_path) {
  return open_beneath(dir_fd, relative_path, O_RDONLY | O_DIRECTORY);
}

}  // namespace tolo
