#include "storage/fs/directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "storage/fs/held_root.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/target.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

bool is_directory_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SysResult<void> create_directory_all(std::string_view path, mode_t mode) {
  // Nearly every call finds its parents there already (a file written next
  // to the last one): one mkdir of the whole path settles it. Anything else
  // takes the walk from the top, which creates and reports as it always did.
  // Beneath a held root the walk starts from the held descriptor, no link
  // followed: its path is never resolved again.
  auto held = held_start(path);
  if (!held) return std::unexpected(held.error());
  if (*held) {
    auto made = create_directories_link_free(path, mode);
    if (!made) return std::unexpected(made.error());
    return {};
  }
  const std::string whole(path);
  if (::mkdir(whole.c_str(), mode) == 0) return {};
  if (errno == EEXIST && is_directory_following(whole)) return {};

  const std::vector<std::string_view> components = path_components(path);
  std::vector<std::string_view> prefix;
  for (std::string_view component : components) {
    prefix.push_back(component);
    if (component == "/" || component == "." || component == "..") continue;
    const std::string partial = join_components(prefix);
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err == EEXIST && is_directory_following(partial)) continue;
    return sys_fail(err);
  }
  return {};
}

Result<std::string> ensure_private_directory(std::string_view base, std::string_view name) {
  std::string path = join_path(base, name);
  // Looked at and made without following a link at any component.
  if (auto st = stat_link_free(path)) {
    if (S_ISDIR(st->st_mode)) return path;
    return std::unexpected(not_plain_directory_error(path, st->st_mode));
  } else if (!tells_state(st.error().value())) {
    // A look that failed proves nothing: the directory is not made over it.
    return fail_call(ErrorCode::state_unavailable, st.error().value(), "cannot read {}", path);
  }

  if (std::optional<std::string> parent = parent_path(path); parent && !parent->empty()) {
    if (auto made = create_directory_all(*parent); !made)
      return fail_errno(ErrorCode::state_unavailable, made.error().value(), "cannot create {}", path);
  }
  auto fd = create_directories_link_free(path, 0700);
  if (!fd) return fail_errno(ErrorCode::state_unavailable, fd.error().value(), "cannot create {}", path);
  // Restricted through the descriptor, so that a link swapped in meanwhile
  // cannot redirect the mode change.
  if (::fchmod(fd->get(), 0700) != 0) return fail_errno(ErrorCode::state_unavailable, errno, "cannot restrict {}", path);
  return path;
}

Result<std::string> ensure_private_directory(const ResolvedTarget& target) {
  return ensure_private_directory(target.canonical_path, target.control_directory_name);
}

}  // namespace tolo
