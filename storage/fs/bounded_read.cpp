/*
 * Reads a whole file into memory under a fixed byte limit. read_bounded_regular_file opens the
 * path and passes the descriptor to read_bounded_open_file, which checks type and size with fstat
 * before read_up_to takes any bytes. The checks run on the open descriptor, so they hold for the
 * very file that is read.
 */
#include "storage/fs/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>

#include "storage/fs/unique_fd.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

SysResult<std::string> read_up_to(int fd, std::size_t limit, std::size_t expected_size) {
  // For a 100-byte file the buffer is 101: one read brings 100 bytes, and the next, with one byte
  // of room, returns 0 and ends the loop.
  std::string content(std::min(limit, expected_size + 1), '\0');
  std::size_t used = 0;
  while (used < limit) {
    // As `used` is below `limit`, growing always leaves room, so a read of 0 can only mean end of
    // file.
    if (used == content.size()) content.resize(std::min(limit, std::max<std::size_t>(content.size() * 2, 4096)));
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

std::expected<std::string, FileFailure> read_bounded_open_file(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(file_failure_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileFailure{EISDIR, "is a directory", true});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileFailure{EINVAL, "not a regular file", true});
  const auto too_long = [&] {
    return std::unexpected(FileFailure{EFBIG, fmt::format("longer than {} bytes", max_bytes), true});
  };
  // Refuses an oversized file before its size is used to allocate the buffer.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_long();

  // One byte past the bound is enough to tell a file that grew while it was read.
  auto content = read_up_to(fd, max_bytes + 1, static_cast<std::size_t>(st.st_size));
  if (!content) return std::unexpected(file_failure_from_errno(content.error().value()));
  if (content->size() > max_bytes) return too_long();
  return std::move(*content);
}

std::expected<std::string, FileFailure> read_bounded_regular_file(std::string_view path, std::size_t max_bytes,
                                                                  FinalLink link) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(open_held_path(path, flags));
  if (!fd) return std::unexpected(file_failure_from_errno(errno));
  return read_bounded_open_file(fd.get(), max_bytes);
}

}  // namespace tolo
