#include "home/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "storage/errors.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {
FileFailure from_errno(int err) { return FileFailure{err, errno_text(err)}; }
}  // namespace

bool FileFailure::absent() const { return err == ENOENT; }

std::expected<std::string, FileFailure> read_regular_file(std::string_view path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the
  // type check below then refuses everything that is not a regular file.
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileFailure{EISDIR, "is a directory"});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileFailure{EINVAL, "not a regular file"});
  auto too_long = [&] { return FileFailure{EFBIG, fmt::format("longer than {} bytes", max_bytes)}; };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_long());

  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  while (true) {
    if (used == content.size()) {
      // One byte past the bound is enough to tell a file that grew.
      if (content.size() > max_bytes) return std::unexpected(too_long());
      content.resize(std::min(max_bytes + 1, std::max<std::size_t>(content.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return std::unexpected(too_long());
  content.resize(used);
  return content;
}

std::expected<std::vector<std::string>, ListingFailure> list_directory_names(std::string_view directory,
                                                                            bool follow_link) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(std::string(directory).c_str(), flags));
  if (!fd) return std::unexpected(ListingFailure{false, from_errno(errno)});
  auto listing = DirectoryListing::open(fd.get());
  if (!listing) return std::unexpected(ListingFailure{false, from_errno(listing.error().value())});
  std::vector<std::string> names;
  while (true) {
    auto name = listing->next();
    if (!name) return std::unexpected(ListingFailure{true, from_errno(name.error().value())});
    if (!*name) return names;
    names.push_back(std::move(**name));
  }
}

}  // namespace tolo
