// Copying a snapshot's members between trees, and putting a home back to a
// snapshot.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "home/native/native_snapshot.hpp"
#include "home/native/snapshot_errors.hpp"
#include "home/provider_state/durable_path.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// Native files are read whole to be copied; one larger than this is refused
// rather than held in memory.
constexpr std::size_t kMaxSnapshotMemberBytes = std::size_t{256} << 20;

// A capture's payload is the provider's own storage: it is made, written
// and chmodded through link-free walks, which start from the slot the
// capture holds, so a slot renamed away mid-capture is filled whole and
// nothing lands in whatever took its name.
Result<void> make_payload_directories(std::string_view destination, std::string_view dir) {
  auto made = create_directories_link_free(dir);
  if (made) return {};
  // A link on the way is named as the check names it.
  if (made.error().value() == ELOOP) TOLO_TRY_VOID(check_path_without_symlinks(destination, dir));
  return fail(snapshot_access_error(dir, made.error().value()));
}

Result<void> set_payload_member_permissions(std::string_view path, std::uint32_t permissions) {
  const std::string name(file_name(path).value_or(""));
  auto dir = open_link_free(parent_path(path).value_or("."), O_PATH | O_DIRECTORY);
  if (!dir) return fail(snapshot_access_error(path, dir.error().value()));
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(snapshot_access_error(path, errno));
  if (S_ISLNK(st.st_mode))
    return fail(ErrorCode::integrity_mismatch, "{} is a symbolic link and is not chmodded", lossy_utf8(path));
  if (int err = set_mode_at(dir->get(), name, static_cast<mode_t>(permissions)); err != 0)
    return fail(snapshot_access_error(path, err));
  return {};
}

}  // namespace

Result<void> set_snapshot_member_permissions(std::string_view path, std::uint32_t permissions) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail(snapshot_access_error(path, errno));
  if (S_ISLNK(st.st_mode))
    return fail(ErrorCode::integrity_mismatch, "{} is a symbolic link and is not chmodded", lossy_utf8(path));
  if (int err = set_mode_at(AT_FDCWD, p, static_cast<mode_t>(permissions)); err != 0)
    return fail(snapshot_access_error(path, err));
  return {};
}

Result<void> copy_snapshot_members(const NativeSnapshot& snapshot, std::string_view source,
                                   std::string_view destination) {
  TOLO_TRY_VOID(check_snapshot_inventory(snapshot, source));
  for (const auto& [rel, member] : snapshot.entries) {
    const std::string s = join_path(source, rel);
    const std::string d = join_path(destination, rel);
    if (!member.digest) {
      // Directory permissions are set in the second pass below.
      TOLO_TRY_VOID(make_payload_directories(destination, d));
      continue;
    }
    if (auto parent = parent_path(d)) TOLO_TRY_VOID(make_payload_directories(destination, *parent));
    // Never through a link: the source may be a backup payload.
    auto bytes = read_link_free_file(s, kMaxSnapshotMemberBytes);
    if (!bytes) return fail(snapshot_access_error(s, bytes.error().err));
    TOLO_TRY_VOID(replace_storage_file_atomically(d, *bytes));
    TOLO_TRY_VOID(set_payload_member_permissions(d, member.permissions));
  }
  // Deepest first, so a directory made read-only here blocks neither the
  // files written above nor the mode changes of its subdirectories.
  for (auto it = snapshot.entries.rbegin(); it != snapshot.entries.rend(); ++it)
    if (!it->second.digest)
      TOLO_TRY_VOID(set_payload_member_permissions(join_path(destination, it->first), it->second.permissions));

  TOLO_TRY_VOID(check_snapshot_inventory(snapshot, source));
  return check_snapshot_inventory(snapshot, destination);
}

Result<void> apply_native_snapshot(const NativeSnapshot& snapshot, std::string_view source, std::string_view home) {
  TOLO_TRY_VOID(check_snapshot_inventory(snapshot, source));
  auto current = TOLO_TRY(capture_native_snapshot(home, snapshot.roots, snapshot.excluded));

  for (auto it = current.entries.rbegin(); it != current.entries.rend(); ++it) {
    const std::string path = join_path(home, it->first);
    if (it->second.digest) {
      if (int err = remove_entry(AT_FDCWD, path); err != 0) return fail(snapshot_access_error(path, err));
    } else if (int err = remove_empty_directory(AT_FDCWD, path); err != 0) {
      bool keeps_excluded = false;
      for (const auto& ex : snapshot.excluded) keeps_excluded = keeps_excluded || path_at_or_below(ex, it->first);
      if ((err == ENOTEMPTY || err == EEXIST) && keeps_excluded) continue;
      return fail(snapshot_access_error(path, err));
    }
    if (auto parent = parent_path(path)) TOLO_TRY_VOID(flush_directory(*parent));
  }
  return copy_snapshot_members(snapshot, source, home);
}

}  // namespace tolo
