/*
 * Makes, recognizes and fills the temporary file that holds new bytes before they take their final
 * name. A caller opens it with create_staging_file and passes the descriptor to write_all; neither
 * flushes nor renames.
 */
#include "storage/atomic/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/unicode.hpp"

namespace tolo {

std::string staging_name(std::string_view name) {
  std::string out(kStagingPrefix);
  out.append(name);
  out += kStagingSuffix;
  return out;
}

bool is_staging_name(std::string_view name) {
  // Prefix and suffix take nine bytes, so ten leaves one for the name: ".a.staging" passes, while
  // ".staging", whose one dot would match both, does not.
  return name.size() >= 10 && name.starts_with(kStagingPrefix) && name.ends_with(kStagingSuffix) &&
         is_valid_utf8(name);
}

SysResult<UniqueFd> create_staging_file(int dir_fd, std::string_view staging, mode_t mode) {
  const std::string name(staging);
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dir_fd, name.c_str(), kFlags, mode));
  // A leftover of an interrupted write is removed first; there rarely is one.
  if (!fd && errno == EEXIST) {
    // ENOENT means the leftover vanished meanwhile, which serves as well; the second open is still
    // exclusive.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return sys_fail(errno);
    fd = UniqueFd(::openat(dir_fd, name.c_str(), kFlags, mode));
  }
  if (!fd) return sys_fail(errno);
  return fd;
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace tolo
