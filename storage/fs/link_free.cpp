#include "storage/fs/link_free.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/held_root.hpp"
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

// Where the walk of `path` starts and the names it then takes: a held root
// that contains the path (held_root.hpp) and the names below it, else "/"
// for an absolute path or the working directory, and every name.
struct Start {
  UniqueFd directory;
  std::vector<std::string> names;
};
SysResult<Start> start_of(std::string_view path) {
  auto held = held_start(path);
  if (!held) return std::unexpected(held.error());
  if (*held) return Start{std::move((*held)->directory), std::move((*held)->below)};
  auto names = names_of(path);
  if (!names) return std::unexpected(names.error());
  const char* start = !path.empty() && path.front() == '/' ? "/" : ".";
  UniqueFd fd(::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  return Start{std::move(fd), std::move(*names)};
}

// Opens every component but the last from `start`, each as a directory
// without following a link; `create` makes missing ones. A path that is a
// held root itself has no last name below it: ENOENT, as for "/".
SysResult<Walk> walk_from(Start start, bool create, mode_t mode) {
  const std::vector<std::string>& names = start.names;
  if (names.empty()) return sys_fail(ENOENT);
  UniqueFd current = std::move(start.directory);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) return sys_fail(errno);
      next.reset(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return sys_fail(link_or(current.get(), name, errno));
    current = std::move(next);
  }
  return Walk{std::move(current), names.back()};
}

SysResult<Walk> walk_parents(std::string_view path, bool create, mode_t mode) {
  auto start = start_of(path);
  if (!start) return std::unexpected(start.error());
  return walk_from(std::move(*start), create, mode);
}

// The held root a walk starts at, opened anew with `flags`, when the path
// walked is that root itself.
SysResult<UniqueFd> reopen_root(const Start& start, int flags) {
  UniqueFd fd(::openat(start.directory.get(), ".", (flags & ~O_CREAT) | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  return fd;
}

}  // namespace

SysResult<UniqueFd> open_link_free(std::string_view path, int flags, mode_t mode) {
  auto start = start_of(path);
  if (!start) return std::unexpected(start.error());
  if (start->names.empty()) return reopen_root(*start, flags);
  auto walk = walk_from(std::move(*start), false, 0);
  if (!walk) return std::unexpected(walk.error());
  UniqueFd fd(::openat(walk->at(), walk->last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return sys_fail(link_or(walk->at(), walk->last, errno));
  // O_PATH with O_NOFOLLOW opens a final link itself instead of failing.
  struct stat st {};
  // A status that could not be read proves nothing of a link: its own error.
  if ((flags & O_PATH) != 0) {
    if (::fstat(fd.get(), &st) != 0) return sys_fail(errno);
    if (S_ISLNK(st.st_mode)) return sys_fail(ELOOP);
  }
  return fd;
}

SysResult<UniqueFd> open_regular_link_free(std::string_view path, int flags, mode_t mode) {
  auto fd = open_link_free(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return fd;
  if (auto regular = require_regular_file(fd->get()); !regular) return std::unexpected(regular.error());
  return fd;
}

SysResult<UniqueFd> create_directories_link_free(std::string_view path, mode_t mode) {
  auto start = start_of(path);
  if (!start) return std::unexpected(start.error());
  if (start->names.empty()) return reopen_root(*start, O_RDONLY);
  auto walk = walk_from(std::move(*start), true, mode);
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

SysResult<struct stat> stat_link_free(std::string_view path) {
  auto start = start_of(path);
  if (!start) return std::unexpected(start.error());
  struct stat st {};
  if (start->names.empty()) {
    if (::fstat(start->directory.get(), &st) != 0) return sys_fail(errno);
    return st;
  }
  auto walk = walk_from(std::move(*start), false, 0);
  if (!walk) return std::unexpected(walk.error());
  if (::fstatat(walk->at(), walk->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(errno);
  return st;
}

SysResult<void> remove_link_free_file(std::string_view path, RemovalFlush flush) {
  auto walk = walk_parents(path, false, 0);
  if (!walk) return std::unexpected(walk.error());
  if (::unlinkat(walk->at(), walk->last.c_str(), 0) != 0) return sys_fail(errno);
  if (int err = fsync_directory_at(walk->at()); err != 0 && flush == RemovalFlush::required) return sys_fail(err);
  return {};
}

SysResult<UniqueFd> open_held_or_path(std::string_view path, int flags, mode_t mode) {
  auto held = held_start(path);
  if (!held) return std::unexpected(held.error());
  if (!*held) {
    UniqueFd fd(::open(std::string(path).c_str(), flags | O_CLOEXEC, mode));
    if (!fd) return sys_fail(errno);
    return fd;
  }
  Start start{std::move((*held)->directory), std::move((*held)->below)};
  if (start.names.empty()) return reopen_root(start, flags);
  auto walk = walk_from(std::move(start), false, 0);
  if (!walk) return std::unexpected(walk.error());
  UniqueFd fd(::openat(walk->at(), walk->last.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return sys_fail(errno);
  return fd;
}

SysResult<struct stat> stat_held_or_path(std::string_view path, bool follow_last) {
  struct stat st {};
  auto held = held_start(path);
  if (!held) return std::unexpected(held.error());
  if (!*held) {
    const std::string whole(path);
    const int done = follow_last ? ::stat(whole.c_str(), &st) : ::lstat(whole.c_str(), &st);
    if (done != 0) return sys_fail(errno);
    return st;
  }
  Start start{std::move((*held)->directory), std::move((*held)->below)};
  if (start.names.empty()) {
    if (::fstat(start.directory.get(), &st) != 0) return sys_fail(errno);
    return st;
  }
  auto walk = walk_from(std::move(start), false, 0);
  if (!walk) return std::unexpected(walk.error());
  if (::fstatat(walk->at(), walk->last.c_str(), &st, follow_last ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return sys_fail(errno);
  return st;
}

UniqueFd open_held_path(std::string_view path, int flags) {
  auto fd = open_held_or_path(path, flags);
  if (!fd) {
    errno = fd.error().value();
    return UniqueFd();
  }
  return std::move(*fd);
}

int stat_held_path(std::string_view path, struct stat& st, bool follow_last) {
  auto status = stat_held_or_path(path, follow_last);
  if (!status) {
    errno = status.error().value();
    return -1;
  }
  st = *status;
  return 0;
}

ProviderError storage_link_error(std::string_view path) {
  // Looked for as the walks go, from where they start: nothing is resolved
  // through a link on the way.
  std::string link(path);
  if (auto start = start_of(path)) {
    const std::vector<std::string_view> all = path_components(path);
    std::string prefix = join_components(std::vector<std::string_view>(
        all.begin(), all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), start->names.size()))));
    UniqueFd current = std::move(start->directory);
    for (const std::string& name : start->names) {
      prefix = prefix.empty() ? name : join_path(prefix, name);
      struct stat st {};
      if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (S_ISLNK(st.st_mode)) {
        link = prefix;
        break;
      }
      current.reset(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!current) break;
    }
  }
  return ProviderError{ErrorCode::integrity_mismatch,
                       fmt::format("{} is a symbolic link, and the provider's own storage is never reached through one",
                                   lossy_utf8(link)),
                       std::nullopt};
}

}  // namespace tolo
