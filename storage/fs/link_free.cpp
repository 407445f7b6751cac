#include "storage/fs/link_free.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// The open directory that holds the last component, and that component.
struct Walk {
  UniqueFd parent;
  std::string last;
  int at() const { return parent.get(); }
};

// The components of `path`, "." and a leading "/" aside; ".." is refused,
// since nothing in the provider's storage is named through it.
SysResult<std::vector<std::string>> names_of(std::string_view path) {
  std::vector<std::string> names;
  for (std::string_view c : path_components(path)) {
    if (c == "/" || c == ".") continue;
    if (c == "..") return sys_fail(EXDEV);
    names.emplace_back(c);
  }
  if (names.empty()) return sys_fail(ENOENT);
  return names;
}

// ELOOP when `name` beneath `at` is a link, else `err`: an O_DIRECTORY open
// of a link reports ENOTDIR.
int link_or(int at, const std::string& name, int err) {
  if (err != ENOTDIR && err != ELOOP) return err;
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// The start directory of `path`: "/" for an absolute path, else the
// working directory.
SysResult<UniqueFd> open_start(std::string_view path) {
  const char* start = !path.empty() && path.front() == '/' ? "/" : ".";
  UniqueFd fd(::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  return fd;
}

// Opens every component but the last, each as a directory without
// following a link; `create` makes missing ones.
SysResult<Walk> walk_parents(std::string_view path, bool create, mode_t mode) {
  auto names = names_of(path);
  if (!names) return std::unexpected(names.error());
  auto start = open_start(path);
  if (!start) return std::unexpected(start.error());
  UniqueFd current = std::move(*start);
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string& name = (*names)[i];
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) return sys_fail(errno);
      next.reset(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return sys_fail(link_or(current.get(), name, errno));
    current = std::move(next);
  }
  return Walk{std::move(current), names->back()};
}

}  // namespace

SysResult<UniqueFd> open_link_free(std::string_view path, int flags, mode_t mode) {
  auto walk = walk_parents(path, false, 0);
  if (!walk) return std::unexpected(walk.error());
  UniqueFd fd(::openat(walk->at(), walk->last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return sys_fail(link_or(walk->at(), walk->last, errno));
  // O_PATH with O_NOFOLLOW opens a final link itself instead of failing.
  struct stat st {};
  if ((flags & O_PATH) != 0 && (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode))) return sys_fail(ELOOP);
  return fd;
}

SysResult<UniqueFd> create_directories_link_free(std::string_view path, mode_t mode) {
  auto walk = walk_parents(path, true, mode);
  if (!walk) return std::unexpected(walk.error());
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(walk->at(), walk->last.c_str(), flags));
  if (!fd && errno == ENOENT) {
    if (::mkdirat(walk->at(), walk->last.c_str(), mode) != 0 && errno != EEXIST) return sys_fail(errno);
    fd.reset(::openat(walk->at(), walk->last.c_str(), flags));
  }
  if (!fd) return sys_fail(link_or(walk->at(), walk->last, errno));
  return fd;
}

std::expected<std::string, FileFailure> read_link_free_file(std::string_view path, std::size_t max_bytes) {
  auto fd = open_link_free(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(file_failure_from_errno(fd.error().value()));
  return read_bounded_open_file(fd->get(), max_bytes);
}

std::expected<std::vector<std::string>, ListingFailure> list_link_free_directory(std::string_view path) {
  auto fd = open_link_free(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(ListingFailure{false, file_failure_from_errno(fd.error().value())});
  return list_names_at(fd->get());
}

SysResult<void> remove_link_free_file(std::string_view path, RemovalFlush flush) {
  auto walk = walk_parents(path, false, 0);
  if (!walk) return std::unexpected(walk.error());
  if (::unlinkat(walk->at(), walk->last.c_str(), 0) != 0) return sys_fail(errno);
  if (int err = fsync_directory_at(walk->at()); err != 0 && flush == RemovalFlush::required) return sys_fail(err);
  return {};
}

ProviderError storage_link_error(std::string_view path) {
  std::string link(path);
  std::string prefix;
  for (std::string_view c : path_components(path)) {
    prefix = prefix.empty() ? std::string(c) : join_path(prefix, c);
    struct stat st {};
    if (c != "/" && ::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      link = prefix;
      break;
    }
  }
  return ProviderError{ErrorCode::integrity_mismatch,
                       fmt::format("{} is a symbolic link, and the provider's own storage is never reached through one",
                                   lossy_utf8(link)),
                       std::nullopt};
}

}  // namespace tolo
