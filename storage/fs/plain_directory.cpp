#include "storage/fs/plain_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

namespace {

// The anchor for `path` when a held root contains it: the held descriptor,
// with the names below it opened one at a time without following a link.
// None when no held root contains `path`.
Result<std::optional<UniqueFd>> open_beneath_held_root(std::string_view path) {
  auto start = held_start(path);
  if (!start) return std::unexpected(forward_error_at_path(start.error().value(), lossy_utf8(path)));
  if (!*start) return std::optional<UniqueFd>();
  UniqueFd current = std::move((*start)->directory);
  const std::vector<std::string>& below = (*start)->below;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const int flags = i + 1 < below.size() ? O_PATH : O_RDONLY;
    UniqueFd next(::openat(current.get(), below[i].c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(directory_refusal(errno, current.get(), below[i]));
    current = std::move(next);
  }
  if (below.empty()) {
    // The held descriptor may be a bare path handle; the anchor is read
    // through.
    UniqueFd reopened(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!reopened) return std::unexpected(forward_error_on(errno, current.get()));
    current = std::move(reopened);
  }
  TOLO_TRY_VOID(stat_open_descriptor(current.get()));
  return std::optional<UniqueFd>(std::move(current));
}

}  // namespace

Result<std::optional<UniqueFd>> open_held_directory(std::string_view path) {
  auto start = held_start(path);
  if (!start) return std::unexpected(forward_error_at_path(start.error().value(), lossy_utf8(path)));
  if (!*start || !(*start)->below.empty()) return std::optional<UniqueFd>();
  UniqueFd opened(::openat((*start)->directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return std::unexpected(forward_error_on(errno, (*start)->directory.get()));
  return std::optional<UniqueFd>(std::move(opened));
}

SysResult<UniqueFd> open_directory_held_or_at(int dir_fd, std::string_view dir_path, std::string_view name) {
  auto start = held_start(join_path(dir_path, name));
  if (!start) return sys_fail(start.error().value());
  if (*start && (*start)->below.empty()) {
    UniqueFd opened(::openat((*start)->directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return sys_fail(errno);
    return opened;
  }
  return open_directory_at(dir_fd, name);
}

Result<UniqueFd> open_plain_directory(std::string_view path) {
  if (std::optional<UniqueFd> held = TOLO_TRY(open_beneath_held_root(path))) return std::move(*held);
  // The file system's root has no parent to open it beneath and is never a
  // link: a target of "/" is opened as itself, as every other is.
  if (path_components(path) == std::vector<std::string_view>{"/"}) {
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(forward_error_at_path(errno, "/"));
    TOLO_TRY_VOID(stat_open_descriptor(fd.get()));
    return fd;
  }
  std::optional<std::string_view> name = file_name(path);
  std::optional<std::string> parent = parent_path(path);
  if (!name || !parent) return std::unexpected(forward_configuration_changed_error());
  const std::string parent_text = parent->empty() ? std::string(".") : *parent;
  UniqueFd parent_fd(::open(parent_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(forward_error_at_path(errno, lossy_utf8(parent_text)));
  const std::string leaf(*name);
  UniqueFd fd(::openat(parent_fd.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(directory_refusal(errno, parent_fd.get(), leaf));
  TOLO_TRY_VOID(stat_open_descriptor(fd.get()));
  return fd;
}

ProviderError directory_refusal(int err, int dir_fd, std::string_view name) {
  // O_NOFOLLOW with O_DIRECTORY refuses a link with ELOOP, anything else
  // that is no directory with ENOTDIR.
  if (err == ELOOP || err == ENOTDIR) return forward_entry_in_the_way(dir_fd, name, true);
  return forward_error_at(err, dir_fd, name);
}

Result<Identity> stat_open_descriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(forward_error_on(errno, fd));
  if (S_ISLNK(st.st_mode)) return std::unexpected(forward_configuration_changed_error());
  return identity_of(st);
}

Result<void> sync_directory(int dir_fd) {
  if (int err = fsync_directory_at(dir_fd); err != 0) return std::unexpected(forward_error_on(err, dir_fd));
  return {};
}

}  // namespace tolo
