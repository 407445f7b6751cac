#include "storage/tree/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/sha256.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

// Copies `in` to `out` through a buffer from their current offsets to the
// end of `in`, each piece added to `digest` when given as it is written;
// 0 or the errno of the failure.
int copy_through_buffer(int in, int out, Sha256* digest) {
  std::vector<char> buffer(1 << 17);
  while (true) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (digest) digest->update(piece.data(), piece.size());
    if (auto wrote = write_all(out, piece); !wrote) return wrote.error().value();
  }
}

// Copies `in` (a regular file of `size` bytes when opened) to `out` from
// their current offsets to the end of `in`; 0 or the errno of the failure.
// The kernel copies between the two files' pages itself where it can; a
// pair it cannot copy between is copied through a buffer.
int copy_bytes(int in, int out, off_t size) {
  // One byte more than the file had, so that a copy coming back short
  // shows the end, as a read coming back short would.
  const std::size_t want = static_cast<std::size_t>(size) + 1;
  off_t copied = 0;
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
      return errno;
    }
    if (n == 0) return 0;
    copied += n;
    if (static_cast<std::size_t>(n) < want && copied == size) return 0;
  }
  return copy_through_buffer(in, out, nullptr);
}

// Copies `in` to `out` as copy_bytes does, and gives `out` the source's
// permission bits and hands it to be flushed; 0 or the errno of the
// failure. Where the flushes go to a batch that notes placed files, the
// bytes go through a buffer and are digested as they are written.
int copy_and_settle(int in, UniqueFd out, const struct stat& source) {
  std::optional<Sha256> digest;
  if (placed_files_noted()) digest.emplace();
  if (int err = digest ? copy_through_buffer(in, out.get(), &*digest) : copy_bytes(in, out.get(), source.st_size);
      err != 0)
    return err;
  if (::fchmod(out.get(), source.st_mode & 07777) != 0) return errno;
  if (!digest) return flush_and_close(std::move(out));
  const Sha256Digest written = digest->finish();
  return flush_and_close(std::move(out), &written);
}

}  // namespace

int copy_regular_file_at(int source_fd, const std::string& source_name, int destination_fd,
                         const std::string& destination_name, CopyInto into) {
  UniqueFd in(::openat(source_fd, source_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;

  if (into != CopyInto::replace) {
    // Made exclusively and without following a link, so nothing already
    // there is written through; a name taken already goes the staged way.
    UniqueFd out(::openat(destination_fd, destination_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out) {
      const int err = copy_and_settle(in.get(), std::move(out), st);
      if (err != 0) ::unlinkat(destination_fd, destination_name.c_str(), 0);
      return err;
    }
    if (errno != EEXIST || into == CopyInto::fresh) return errno;
  }

  const std::string staging = staging_name(destination_name);
  auto out = create_staging_file(destination_fd, staging, 0600);
  if (!out) return out.error().value();
  auto abandon = [&](int err) {
    ::unlinkat(destination_fd, staging.c_str(), 0);
    return err;
  };
  if (int err = copy_and_settle(in.get(), std::move(*out), st); err != 0) return abandon(err);
  if (int err = write_placed_notes_before_naming(); err != 0) return abandon(err);
  if (::renameat(destination_fd, staging.c_str(), destination_fd, destination_name.c_str()) != 0)
    return abandon(errno);
  return 0;
}

}  // namespace tolo
