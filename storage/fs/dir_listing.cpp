/*
 * Steps through a directory's entries, leaving out "." and "..". open gives the listing its own
 * stream, and next is next_entry reduced to the name. An empty optional marks the end, an error a
 * failed read.
 */
#include "storage/fs/dir_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tolo {

SysResult<DirectoryListing> DirectoryListing::open(int dir_fd) {
  // Opening "." anew gives a separate read position, so the caller's descriptor is neither moved
  // nor closed.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_fail(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return sys_fail(err);
  }
  return DirectoryListing(dir);
}

SysResult<std::optional<std::string>> DirectoryListing::next() {
  auto entry = next_entry();
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*entry)->name));
}

SysResult<std::optional<DirectoryListing::Entry>> DirectoryListing::next_entry() {
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0) return sys_fail(errno);
      return std::optional<Entry>();
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return std::optional<Entry>(Entry{entry->d_name, entry->d_type});
  }
}

}  // namespace tolo
