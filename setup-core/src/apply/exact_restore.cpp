#include "setup-core/src/apply/exact_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "home/provider_state/durable_path.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/path_removal.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/tree/copy_tree.hpp"

namespace tolo {

ProtocolResult<void> withdraw_created_paths(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                            const std::vector<std::string>& created) {
  // The journal is read back from disk: every path is proved before the
  // first removal, so a damaged journal removes nothing.
  for (const auto& path : created) {
    TOLO_TRY_PROTOCOL(check_durable_relative_path(path));
    if (!within_declared_namespaces(path, descriptor))
      return std::unexpected(to_protocol_error(ProviderError{
          ErrorCode::integrity_mismatch, fmt::format("invalid relative path in a durable record: {}", quoted(path)),
          std::nullopt}));
  }
  const std::string& root = target.canonical_path;
  for (const auto& path : created) TOLO_TRY(remove_tree_protected(descriptor, join_path(root, path), root));
  return {};
}

ProtocolResult<void> copy_payload_exactly(const ResolvedTarget& target, std::string_view payload) {
  TOLO_TRY_PROTOCOL(copy_tree_from_storage(payload, target.canonical_path));
  return {};
}

ProtocolResult<void> restore_written_fields(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                            const WrittenFields& fields) {
  TOLO_TRY_PROTOCOL(check_written_fields_paths(fields, descriptor));
  TOLO_TRY_PROTOCOL(store_written_fields(descriptor, target.canonical_path, fields));
  return {};
}

Result<void> remove_staging_leftovers(std::string_view root, const std::vector<std::string>& relative_paths) {
  // Every look comes before the first removal, so that a look that failed
  // is named with nothing removed yet.
  struct Leftover {
    UniqueFd parent;
    std::string parent_path;
    std::string staging;
  };
  std::vector<Leftover> found;
  for (const auto& relative : relative_paths) {
    const std::optional<std::string_view> name = file_name(relative);
    if (!name || !check_durable_relative_path(relative)) continue;
    const std::string parent_relative = parent_path(relative).value_or("");
    const std::string parent = parent_relative.empty() ? std::string(root) : join_path(root, parent_relative);
    // The parent held, reached without a link: what is removed is the
    // entry in it, whatever took the staging name's place since the look.
    // A parent that is gone, or a link, holds no leftover of ours; a call
    // that failed proves nothing either way.
    auto parent_fd = open_link_free(parent, O_RDONLY | O_DIRECTORY);
    if (!parent_fd) {
      if (tells_state(parent_fd.error().value())) continue;
      return fail_call(ErrorCode::state_unavailable, parent_fd.error().value(), "cannot open {}", lossy_utf8(parent));
    }
    std::string staging = staging_name(*name);
    struct stat st {};
    if (::fstatat(parent_fd->get(), staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (tells_state(errno)) continue;
      return fail_call(ErrorCode::state_unavailable, errno, "cannot read {}", lossy_utf8(join_path(parent, staging)));
    }
    if (S_ISREG(st.st_mode)) found.push_back(Leftover{std::move(*parent_fd), parent, std::move(staging)});
  }
  for (const Leftover& leftover : found) {
    const std::string path = join_path(leftover.parent_path, leftover.staging);
    if (int err = remove_entry(leftover.parent.get(), leftover.staging); err != 0) {
      if (err == ENOENT) continue;
      return fail_call(ErrorCode::state_unavailable, err, "cannot remove {}", lossy_utf8(path));
    }
    if (int err = fsync_directory_at(leftover.parent.get()); err != 0)
      return fail(directory_flush_error(leftover.parent_path, err));
  }
  return {};
}

}  // namespace tolo
