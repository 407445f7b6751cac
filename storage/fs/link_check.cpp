/*
 * Looks at each component below the root with lstat, on a path that grows by one name at a time,
 * and stops at the first link or failed look.
 */
#include "storage/fs/link_check.hpp"

#include <sys/stat.h>

#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

Result<void> check_path_without_symlinks(std::string_view root, std::string_view path) {
  std::optional<std::vector<std::string_view>> below = strip_path_prefix(path, root);
  if (!below) return fail(ErrorCode::state_unavailable, "{} is not inside {}", path, root);

  std::string partial(root);
  for (std::string_view component : *below) {
    partial = join_path(partial, component);
    struct stat st {};
    if (::lstat(partial.c_str(), &st) != 0) {
      const int err = errno;
      // Absence does not end the loop: the remaining names are looked at as well, and each may be
      // missing too.
      if (err == ENOENT) continue;
      return fail_errno(ErrorCode::state_unavailable, err, "cannot read {}", partial);
    }
    if (S_ISLNK(st.st_mode))
      return fail(ErrorCode::integrity_mismatch, "{} is a symbolic link and is not written through", partial);
  }
  return {};
}

}  // namespace tolo
