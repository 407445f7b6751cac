/*
 * Descends from an anchor directory to the parent of a path's last component, opening one
 * component at a time beneath the directory opened before it. Each directory passed is recorded
 * under its path relative to the anchor, and the last one opened is given to the caller.
 */
#include "storage/fs/entry_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "storage/fs/plain_directory.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

namespace {

UniqueFd open_parent_child(int dir_fd, const std::string& name) {
  return UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Result<EntryWalk> walk_entry_parents(int anchor_fd, std::string_view relative_path, bool create) {
  if (!check_forward_path(relative_path)) return std::unexpected(forward_configuration_changed_error());

  // A duplicate, because current is closed as the walk moves down and the anchor must stay open;
  // the 3 keeps it clear of the standard streams' numbers.
  UniqueFd current(::fcntl(anchor_fd, F_DUPFD_CLOEXEC, 3));
  if (!current) return std::unexpected(forward_error_on(errno, anchor_fd));

  EntryWalk walk;
  std::string prefix;
  std::size_t start = 0;
  // check_forward_path guarantees non-empty components without dot segments.
  for (std::size_t slash = relative_path.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = relative_path.find('/', start)) {
    const std::string component(relative_path.substr(start, slash - start));
    if (!prefix.empty()) prefix += '/';
    prefix += component;

    UniqueFd next = open_parent_child(current.get(), component);
    if (!next) {
      const int err = errno;
      if (err != ENOENT) return std::unexpected(directory_refusal(err, current.get(), component));
      if (!create) return walk;
      if (::mkdirat(current.get(), component.c_str(), 0777) != 0)
        return std::unexpected(forward_error_at(errno, current.get(), component));
      TOLO_TRY_VOID(sync_directory(current.get()));
      next = open_parent_child(current.get(), component);
      if (!next) return std::unexpected(forward_error_at(errno, current.get(), component));
    }
    // For a/b/c this records a, then a/b; c is never opened.
    walk.parents.emplace(prefix, TOLO_TRY(stat_open_descriptor(next.get())));
    current = std::move(next);
  }
  // A path without a slash skips the loop, so the parent is the duplicate of the anchor.
  walk.parent = std::move(current);
  return walk;
}

}  // namespace tolo
