#include "home/bounded_read/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "storage/errors.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {
namespace {
std::unexpected<BoundedReadFailure> failure(int err) { return std::unexpected(BoundedReadFailure{err, errno_text(err)}); }
}  // namespace

std::expected<std::string, BoundedReadFailure> read_bounded_regular_file(std::string_view path,
                                                                         std::size_t max_bytes, FinalLink link) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the
  // type check below refuses the FIFO before any read.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(std::string(path).c_str(), flags));
  if (!fd) return failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(BoundedReadFailure{0, "not a regular file"});
  const auto too_long = [&] {
    return std::unexpected(BoundedReadFailure{0, fmt::format("longer than {} bytes", max_bytes)});
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_long();

  // One byte of room past the bound tells a file that grew while it was read.
  std::string content(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1, '\0');
  std::size_t used = 0;
  while (true) {
    if (used == content.size()) {
      if (used > max_bytes) return too_long();
      content.resize(std::min(max_bytes + 1, content.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return too_long();
  content.resize(used);
  return content;
}

}  // namespace tolo
