#include "storage/atomic/fsync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "storage/fs/unique_fd.hpp"

namespace tolo {

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int fsync_directory_at(int dir_fd) {
  UniqueFd self(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return errno;
  return fsync_retrying(self.get());
}

ProviderError directory_flush_error(std::string_view path, int err) {
  return ProviderError{ErrorCode::state_unavailable,
                       fmt::format("cannot flush directory {}: {}", path, errno_text(err)), errno_text(err)};
}

Result<void> flush_directory(std::string_view path) {
  const std::string owned(path);
  UniqueFd fd(::open(owned.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(directory_flush_error(path, errno));
  if (int err = fsync_retrying(fd.get()); err != 0) return fail(directory_flush_error(path, err));
  return {};
}

void fsync_directory(std::string_view path) {
  const std::string owned(path);
  UniqueFd fd(::open(owned.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  fsync_retrying(fd.get());
}

}  // namespace tolo
