#include "storage/fs/plain_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

Result<UniqueFd> open_plain_directory(std::string_view path) {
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
