#include "storage/tree/file_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/sha256.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace detail {

namespace {
// `message` ("cannot open {path}") met with `err` (0: no call failed); a
// file refused for want of its owner's read permission is named so, with
// what gets past it, the command's answer naming the command after it.
std::unexpected<ContentFailure> content_failure(int err, std::string message, int at_fd = -1,
                                                const std::string* name = nullptr, std::string_view path = {}) {
  ProviderError error{ErrorCode::state_unavailable, std::move(message),
                      err != 0 ? std::optional<std::string>(errno_text(err)) : std::nullopt};
  if (err == 0) return std::unexpected(ContentFailure{std::move(error), err});
  struct stat st {};
  if (err == EACCES && name && ::fstatat(at_fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) == 0) {
    // Named in the text rather than kept as a cause, which the forward
    // engine would word a second time.
    error.add(fmt::format("{} {}", path, owner_unreadable(st.st_mode)));
    error.way_out = Clause{std::string(kGiveReadBack)};
    error.mark = FailureMark::put_right_first;
  }
  return std::unexpected(ContentFailure{std::move(error), err});
}
}  // namespace

std::expected<DigestText, ContentFailure> digest_content_at(int at_fd, const std::string& name, bool follow_last,
                                                            std::string_view path) {
  std::vector<char> buffer(65536);
  auto digest = digest_content_raw_at(at_fd, name, follow_last, path, buffer);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return digest_text(*digest);
}

std::expected<Sha256Digest, ContentFailure> digest_content_raw_at(int at_fd, const std::string& name,
                                                                  bool follow_last, std::string_view path,
                                                                  std::vector<char>& buffer, mode_t* mode,
                                                                  std::uint64_t* size) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(at_fd, name.c_str(), flags));
  if (!fd) return content_failure(errno, fmt::format("cannot open {}", path), at_fd, &name, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return content_failure(errno, fmt::format("cannot read {}", path));
  if (!S_ISREG(st.st_mode)) return content_failure(0, fmt::format("{} is not a regular file and is not read", path));
  if (mode) *mode = st.st_mode;

  Sha256 sha;
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return content_failure(errno, fmt::format("cannot read {}", path));
    }
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
    // A regular file reads short only at its end: one that came short at
    // the very length it had when opened is read whole, and the read that
    // would return nothing is spared.
    if (static_cast<std::size_t>(got) < buffer.size() && total == static_cast<std::uint64_t>(st.st_size)) break;
  }
  if (size) *size = total;
  return sha.finish();
}

}  // namespace detail

Result<DigestText> digest_file_content(std::string_view path) {
  const std::string owned(path);
  auto digest = detail::digest_content_at(AT_FDCWD, owned, true, path);
  if (!digest) return std::unexpected(std::move(digest.error().error));
  return std::move(*digest);
}

}  // namespace tolo
