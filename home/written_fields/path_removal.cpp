/*
 * Removes files and trees beneath a target root: one path at a time, one path with private names
 * spared, or a run of paths through a parent directory kept open. The protected removal descends
 * only through directories that hold a private name and hands everything else to the plain
 * removal. The batched form keeps one parent open between calls and flushes it when a path with
 * another parent arrives, so its caller must end with finish to have the last directory flushed.
 */
#include "home/written_fields/path_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "home/written_fields/target_files.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/held_directories.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/tree_removal.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

ProtocolResult<void> remove_path(std::string_view path, std::string_view root) {
  const std::optional<std::string> parent = parent_path(path);
  const std::optional<std::string_view> name = file_name(path);
  if (parent) TOLO_TRY_PROTOCOL(check_path_without_symlinks(root, *parent));
  struct stat st {};
  if (stat_held_path(path, st, false) != 0) return {};
  // Reached only when something exists at the path; one without a parent or a final name gives no
  // directory to remove an entry from.
  if (!parent || !name) return refuse(ReasonCode::provider_unavailable, "cannot remove {}", path);

  UniqueFd dir(open_held_path(*parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Entries are examined without following links, so only the link itself
  // goes when one is met; the user's directories keep their modes.
  int err = errno;
  if (dir) {
    auto removed = remove_tree_at(dir.get(), *name, ClosedDirectories::refuse);
    err = removed ? 0 : removed.error().value();
  }
  if (err != 0) return std::unexpected(to_protocol_error(cannot_remove_error(path, err)));
  // The entry's disappearance lives in the parent directory, so that is what gets flushed.
  TOLO_TRY_PROTOCOL(flush_directory(*parent));
  return {};
}

ProtocolResult<void> remove_tree_protected(const HarnessDescriptor& descriptor, std::string_view path,
                                           std::string_view root) {
  bool guards_private = false;
  for (std::string_view name : descriptor.private_names) {
    const std::string guarded = join_path(root, name);
    // Strips the path being removed from the private one: with a private name "a/key", removing
    // "a" under the root leaves "key" and means descending, while removing "a/key" itself leaves
    // nothing.
    auto below = strip_path_prefix(guarded, path);
    if (!below) continue;
    if (below->empty()) return {};  // the private path itself stays
    guards_private = true;
  }
  if (!guards_private) return remove_path(path, root);

  struct stat st {};
  if (stat_held_path(path, st, false) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return remove_path(path, root);

  auto names = list_directory_names(path);
  if (!names) return {};
  // Each child takes the same test again, so a child holding no private name goes whole and the
  // first failure stops the walk.
  for (const auto& name : *names) TOLO_TRY_VOID(remove_tree_protected(descriptor, join_path(path, name), root));

  const std::optional<std::string> parent = parent_path(path);
  if (!parent) return {};
  TOLO_TRY_PROTOCOL(check_path_without_symlinks(root, *parent));
  // Fails while a protected entry remains inside, which is the point.
  if (remove_empty_directory(AT_FDCWD, path) == 0) TOLO_TRY_PROTOCOL(flush_directory(*parent));
  return {};
}

// finish closes parent but leaves parent_relative as it was, so the name means something only
// while parent is open.
struct HeldRemovals::State {
  std::string root;
  std::optional<HeldDirectories> held;
  UniqueFd parent;              // the directory removed from last, not yet flushed
  std::string parent_relative;  // its path beneath the root
};

HeldRemovals::HeldRemovals(std::string_view root) : state_(std::make_unique<State>()) {
  state_->root = std::string(root);
  // When the root cannot be opened, held stays empty and remove answers false, which sends the
  // caller to remove_path.
  if (auto fd = open_link_free(root, O_RDONLY | O_DIRECTORY)) state_->held.emplace(std::move(*fd));
}

HeldRemovals::~HeldRemovals() = default;

ProtocolResult<void> HeldRemovals::finish() {
  if (!state_->parent) return {};
  // Moved out first, so the descriptor closes on return and a second finish does nothing, even
  // after a failed flush.
  UniqueFd parent = std::move(state_->parent);
  if (int err = fsync_directory_at(parent.get()); err != 0)
    return std::unexpected(to_protocol_error(directory_flush_error(
        state_->parent_relative.empty() ? state_->root : join_path(state_->root, state_->parent_relative), err)));
  return {};
}

ProtocolResult<bool> HeldRemovals::remove(std::string_view relative) {
  if (!state_->held || !is_strict_relative_path(relative)) return false;
  const std::size_t slash = relative.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string name(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
  // The open test must come first: an entry directly under the root has an empty parent, which
  // equals the initial parent_relative.
  if (!state_->parent || parent != state_->parent_relative) {
    auto dir = state_->held->reach(parent);
    // A parent that is missing holds nothing to remove.
    if (!dir && dir.error().value() == ENOENT) return true;
    if (!dir) return false;
    // The previous directory is flushed before its descriptor is replaced; a failure here names
    // that directory, and nothing of the current path has been removed yet.
    TOLO_TRY(finish());
    // A duplicate is kept because the reached descriptor belongs to the held directories and lasts
    // only until their next use.
    state_->parent = UniqueFd(::fcntl(*dir, F_DUPFD_CLOEXEC, 3));
    if (!state_->parent) return false;
    state_->parent_relative = std::string(parent);
  }
  // Entries are examined without following links, so only the link itself
  // goes when one is met; the user's directories keep their modes.
  auto removed = remove_tree_at(state_->parent.get(), name, ClosedDirectories::refuse);
  if (!removed && removed.error().value() != ENOENT)
    return std::unexpected(
        to_protocol_error(cannot_remove_error(join_path(state_->root, relative), removed.error().value())));
  return true;
}

}  // namespace tolo
