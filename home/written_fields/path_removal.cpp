#include "home/written_fields/path_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "home/written_fields/target_files.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/directory_names.hpp"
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
  if (::lstat(std::string(path).c_str(), &st) != 0) return {};
  if (!parent || !name) return refuse(ReasonCode::provider_unavailable, "cannot remove {}", path);

  UniqueFd dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Entries are examined without following links, so only the link itself
  // goes when one is met; the user's directories keep their modes.
  int err = errno;
  if (dir) {
    auto removed = remove_tree_at(dir.get(), *name, ClosedDirectories::refuse);
    err = removed ? 0 : removed.error().value();
  }
  if (err != 0) return std::unexpected(to_protocol_error(cannot_remove_error(path, err)));
  TOLO_TRY_PROTOCOL(flush_directory(*parent));
  return {};
}

ProtocolResult<void> remove_tree_protected(const HarnessDescriptor& descriptor, std::string_view path,
                                           std::string_view root) {
  bool guards_private = false;
  for (std::string_view name : descriptor.private_names) {
    const std::string guarded = join_path(root, name);
    auto below = strip_path_prefix(guarded, path);
    if (!below) continue;
    if (below->empty()) return {};  // the private path itself stays
    guards_private = true;
  }
  if (!guards_private) return remove_path(path, root);

  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return remove_path(path, root);

  auto names = list_directory_names(path);
  if (!names) return {};
  for (const auto& name : *names) TOLO_TRY_VOID(remove_tree_protected(descriptor, join_path(path, name), root));

  const std::optional<std::string> parent = parent_path(path);
  if (!parent) return {};
  TOLO_TRY_PROTOCOL(check_path_without_symlinks(root, *parent));
  // Fails while a protected entry remains inside, which is the point.
  if (remove_empty_directory(AT_FDCWD, path) == 0) TOLO_TRY_PROTOCOL(flush_directory(*parent));
  return {};
}

}  // namespace tolo
