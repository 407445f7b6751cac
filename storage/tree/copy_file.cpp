#include "storage/tree/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "storage/atomic/fsync.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

int copy_regular_file_at(int source_fd, const std::string& source_name, int destination_fd,
                         const std::string& destination_name) {
  UniqueFd in(::openat(source_fd, source_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;

  const std::string staging = staging_name(destination_name);
  auto out = create_staging_file(destination_fd, staging, 0600);
  if (!out) return out.error().value();
  auto abandon = [&](int err) {
    ::unlinkat(destination_fd, staging.c_str(), 0);
    return err;
  };
  std::vector<char> buffer(65536);
  while (true) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    if (got == 0) break;
    if (auto wrote = write_all(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))); !wrote)
      return abandon(wrote.error().value());
  }
  if (::fchmod(out->get(), st.st_mode & 07777) != 0) return abandon(errno);
  if (int err = fsync_retrying(out->get()); err != 0) return abandon(err);
  if (::close(out->release()) != 0) return abandon(errno);
  if (::renameat(destination_fd, staging.c_str(), destination_fd, destination_name.c_str()) != 0)
    return abandon(errno);
  return 0;
}

}  // namespace tolo
