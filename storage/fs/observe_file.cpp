#include "storage/fs/observe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage/fs/bounded_read.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

Result<std::optional<ObservedFile>> observe_file(int dir_fd, std::string_view name) {
  const std::string leaf(name);
  // A failed call is named by the file's path; an entry the engine cannot
  // act on by what it is.
  const auto failed = [&](int err) { return std::unexpected(forward_error_at(err, dir_fd, name)); };
  const auto in_the_way = [&] { return std::unexpected(forward_entry_in_the_way(dir_fd, name, false)); };
  UniqueFd fd(::openat(dir_fd, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::optional<ObservedFile>();
    if (err == ELOOP) return in_the_way();
    // A file its owner may not read is met the same way whoever reads it.
    struct stat st {};
    if (err == EACCES && ::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & S_IRUSR) == 0)
      return in_the_way();
    return failed(err);
  }

  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return failed(errno);
  const auto limit = target_file_limits::max_file_bytes;
  // A file its owner may not read is none this provider may change: every
  // image it makes keeps the owner's read permission.
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 || (before.st_mode & S_IRUSR) == 0) return in_the_way();
  if (before.st_size < 0 || static_cast<std::uint64_t>(before.st_size) > limit) return configuration_changed();

  // One byte past the limit is enough to notice a file that grew.
  auto read = read_up_to(fd.get(), limit + 1, static_cast<std::size_t>(before.st_size));
  if (!read) return failed(read.error().value());
  std::string content = std::move(*read);
  const std::size_t filled = content.size();

  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return failed(errno);
  if (after.st_size != before.st_size || static_cast<std::uint64_t>(before.st_size) != filled ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
      after.st_nlink != 1 || (after.st_mode & 07777) != (before.st_mode & 07777))
    return configuration_changed();

  struct stat named {};
  if (::fstatat(dir_fd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (S_ISLNK(named.st_mode) || named.st_nlink != 1) return in_the_way();
  if (identity_of(named) != identity_of(after)) return configuration_changed();

  ObservedFile observed;
  observed.stamp.identity = identity_of(after);
  observed.stamp.digest = sha256_prefixed_hex(content);
  observed.stamp.length = filled;
  observed.stamp.mode = static_cast<std::uint32_t>(after.st_mode & 0777);
  observed.content = std::move(content);
  return std::optional<ObservedFile>(std::move(observed));
}

}  // namespace tolo
