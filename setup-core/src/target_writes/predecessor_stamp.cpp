#include "setup-core/src/target_writes/predecessor_stamp.hpp"

#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "storage/atomic/fsync.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

ProtocolResult<void> adopt_old_stamp(std::string_view control_directory, std::string_view stamp_path) {
  const std::string adopted = join_path(control_directory, kAdoptedDirectoryName);
  // The stamp is moved into a directory of the provider's own, made and
  // held without following a link at any component: a link in its place,
  // or swapped in after the look, would carry it somewhere else.
  auto held = create_directories_link_free(adopted);
  if (!held) {
    const int err = held.error().value();
    const auto linked = err == ELOOP ? stat_link_free(adopted) : SysResult<struct stat>();
    auto refused = refuse(ReasonCode::provider_unavailable, "{} cannot be created: {}", adopted,
                          err != ELOOP                         ? errno_text(err)
                          : linked && S_ISLNK(linked->st_mode) ? std::string("it is a symbolic link")
                                                               : storage_link_error(adopted).message);
    if (err != ELOOP) refused.error().failed_call = {err};
    return refused;
  }

  const std::string name(file_name(stamp_path).value_or(stamp_path));
  const std::string destination = join_path(adopted, name);
  const std::string parent = parent_path(stamp_path).value_or(".");
  auto from = open_link_free(parent, O_RDONLY | O_DIRECTORY);
  const auto unmoved = [&](int err) {
    auto refused = refuse(ReasonCode::provider_unavailable, "{} could not be moved to {}: {}", stamp_path, destination,
                          errno_text(err));
    refused.error().failed_call = {err};
    return refused;
  };
  if (!from) return unmoved(from.error().value());
  // Never over an earlier adopted stamp: it is the only copy of it.
  if (auto moved = move_entry_without_replacing(from->get(), name, held->get(), name); !moved)
    return unmoved(moved.error().value());
  if (int err = fsync_retrying(held->get()); err != 0)
    return std::unexpected(to_protocol_error(directory_flush_error(adopted, err)));
  if (int err = fsync_retrying(from->get()); err != 0)
    return std::unexpected(to_protocol_error(directory_flush_error(parent, err)));
  return {};
}

ProtocolResult<void> return_adopted_stamp(std::string_view target_root, std::string_view control_name,
                                          std::string_view stamp_name) {
  const std::string name(stamp_name);
  const std::string adopted_name(kAdoptedDirectoryName);
  const std::string control_path = join_path(target_root, control_name);
  const std::string adopted_path = join_path(control_path, adopted_name);
  const std::string from = join_path(adopted_path, name);
  const std::string to = join_path(target_root, name);
  // A look that failed proves nothing returned: the stamp would be left
  // where no later recovery looks for it.
  const auto unseen = [&](std::string_view path, int err) {
    auto refused = refuse(ReasonCode::provider_unavailable, "{} could not be moved back to {}: {}: {}", from, to, path,
                          errno_text(err));
    refused.error().failed_call = {err};
    return refused;
  };
  // Absent, or not the directory adopt made (a link is never followed).
  const auto not_made = [](int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; };
  auto root = open_link_free(target_root, O_RDONLY | O_DIRECTORY);
  if (!root) return unseen(target_root, root.error().value());
  auto control = open_directory_held_or_at(root->get(), target_root, control_name);
  if (!control && not_made(control.error().value())) return {};
  if (!control) return unseen(control_path, control.error().value());
  auto adopted = open_directory_at(control->get(), adopted_name);
  if (!adopted && not_made(adopted.error().value())) return {};
  if (!adopted) return unseen(adopted_path, adopted.error().value());

  auto kept = entry_stands_at(adopted->get(), name);
  if (!kept) return unseen(from, kept.error().value());
  auto taken = *kept ? entry_stands_at(root->get(), name) : SysResult<bool>(true);
  if (!taken) return unseen(to, taken.error().value());
  if (*kept && !*taken) {
    if (auto moved = move_entry_without_replacing(adopted->get(), name, root->get(), name); !moved) {
      auto refused = refuse(ReasonCode::provider_unavailable, "{} could not be moved back to {}: {}", from, to,
                            errno_text(moved.error().value()));
      refused.error().failed_call = {moved.error().value()};
      return refused;
    }
    if (int err = fsync_retrying(root->get()); err != 0)
      return std::unexpected(to_protocol_error(directory_flush_error(target_root, err)));
    if (int err = fsync_retrying(adopted->get()); err != 0)
      return std::unexpected(to_protocol_error(directory_flush_error(adopted_path, err)));
  }
  // The apply made "adopted" to hold this stamp; emptied, it goes too. Best
  // effort: an empty directory that comes back after a crash holds nothing.
  if (remove_empty_directory(control->get(), adopted_name) == 0) fsync_retrying(control->get());
  return {};
}

}  // namespace tolo
