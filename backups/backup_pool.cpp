#include "backups/backup_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "backups/incomplete_slots.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

Result<BackupPool> create_backup_pool(std::string_view control_directory) {
  std::string pool = join_path(control_directory, kBackupPoolName);
  auto fd = create_directories_link_free(pool);
  if (!fd) {
    if (fd.error().value() == ELOOP) return fail(storage_link_error(pool));
    return fail_call(ErrorCode::state_unavailable, fd.error().value(), "cannot create the backup pool at {}", pool);
  }
  if (int err = set_mode(fd->get(), 0700); err != 0)
    return fail_errno(ErrorCode::state_unavailable, err, "cannot protect local recovery storage; {}: {}", pool,
                      errno_text(err));
  return BackupPool{std::move(pool), kRetentionBound};
}

namespace {

// The name of `path` beneath `pool`; empty when it is not beneath it.
std::string_view relative_to(std::string_view pool, std::string_view path) {
  if (path.size() <= pool.size() + 1 || !path.starts_with(pool) || path[pool.size()] != '/') return {};
  return path.substr(pool.size() + 1);
}

// Whether a component of `relative` beneath `dir_fd` is a link: an open
// that met one may report ENOTDIR for it.
bool link_on_the_way(int dir_fd, std::string_view relative) {
  std::string prefix;
  for (std::string_view name : path_components(relative)) {
    prefix = prefix.empty() ? std::string(name) : join_path(prefix, name);
    struct stat st {};
    if (::fstatat(dir_fd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return false;
}

}  // namespace

SysResult<UniqueFd> open_in_pool(int pool_fd, std::string_view pool, std::string_view path, int flags) {
  if (pool_fd < 0) return open_link_free(path, flags);
  const std::string_view relative = relative_to(pool, path);
  if (relative.empty()) return sys_fail(EINVAL);
  auto fd = open_beneath(pool_fd, relative, flags);
  if (!fd && fd.error().value() == ENOTDIR && link_on_the_way(pool_fd, relative)) return sys_fail(ELOOP);
  return fd;
}

SysResult<struct stat> stat_in_pool(int pool_fd, std::string_view pool, std::string_view path) {
  if (pool_fd < 0) return stat_link_free(path);
  const std::string_view relative = relative_to(pool, path);
  if (relative.empty()) return sys_fail(EINVAL);
  const std::string name(file_name(relative).value_or(""));
  UniqueFd parent;
  int at = pool_fd;
  if (auto up = parent_path(relative); up && !up->empty()) {
    auto opened = open_in_pool(pool_fd, pool, join_path(pool, *up), O_PATH | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    parent = std::move(*opened);
    at = parent.get();
  }
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(errno);
  return st;
}

Result<std::optional<UniqueFd>> hold_backup_pool(int control_fd, std::string_view pool) {
  if (control_fd < 0) return std::optional<UniqueFd>{};
  const std::string name(kBackupPoolName);
  auto fd = open_beneath(control_fd, name, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    int err = fd.error().value();
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(control_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      err = ELOOP;
    if (err == ENOENT) return std::optional<UniqueFd>{};
    if (err == ELOOP) return fail(storage_link_error(pool));
    return fail_call(ErrorCode::state_unavailable, err, "cannot list {}", lossy_utf8(pool));
  }
  return std::optional<UniqueFd>(std::move(*fd));
}

Result<std::vector<std::string>> list_slot_directories(std::string_view pool) {
  auto fd = open_link_free(pool, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    const int err = fd.error().value();
    if (err == ENOENT) return std::vector<std::string>{};
    if (err == ELOOP) return fail(storage_link_error(pool));
    return fail_call(ErrorCode::state_unavailable, err, "cannot list {}", lossy_utf8(pool));
  }
  return list_slot_directories_at(fd->get(), pool);
}

Result<std::vector<std::string>> list_slot_directories_at(int pool_fd, std::string_view pool) {
  auto names = list_names_at(pool_fd);
  if (!names) {
    const auto& f = names.error();
    if (f.while_reading)
      return fail_call(ErrorCode::state_unavailable, f.failure.err, "cannot read an entry of {}", lossy_utf8(pool));
    return fail_call(ErrorCode::state_unavailable, f.failure.err, "cannot list {}", lossy_utf8(pool));
  }
  std::vector<std::string> slots;
  for (const auto& name : *names) {
    if (!is_valid_utf8(name) || !is_backup_slot_ref(name)) continue;
    // A link named like a slot counts too: it takes the slot's number, and
    // every read of it is refused until recovery moves it aside.
    struct stat st {};
    if (::fstatat(pool_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: no slot. A look that failed is no absent slot.
      if (errno == ENOENT) continue;
      return fail_call(ErrorCode::state_unavailable, errno, "cannot read {}", lossy_utf8(join_path(pool, name)));
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) slots.push_back(join_path(pool, name));
  }
  return slots;
}

std::optional<HeldRoot> hold_slot_directory(std::string_view pool, std::string_view ref) {
  auto held = hold_root(join_path(pool, ref));
  if (!held) return std::nullopt;
  return std::move(*held);
}

namespace {

// The slot number a name in the archive of set-aside entries keeps: a slot
// moved there is "{slot}-{k}"; any other name keeps none (0).
std::uint64_t set_aside_slot_number(std::string_view name) {
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  const std::string_view slot = name.substr(0, dash);
  const std::string_view k = name.substr(dash + 1);
  if (!std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }) || !is_backup_slot_ref(slot))
    return 0;
  return backup_slot_number(slot);
}

// The largest slot number among the slots moved into the pool's archive of
// set-aside entries; 0 when none stands there or it is no directory.
Result<std::uint64_t> largest_set_aside_number(std::string_view pool) {
  const std::string archive = join_path(pool, kQuarantineName);
  auto names = list_directory_names(archive);
  if (!names) {
    const auto& f = names.error();
    if (!f.while_reading && (f.failure.err == ENOENT || f.failure.err == ENOTDIR)) return std::uint64_t{0};
    if (!f.while_reading && f.failure.err == ELOOP) return fail(storage_link_error(archive));
    return fail_call(ErrorCode::state_unavailable, f.failure.err, "cannot list {}", lossy_utf8(archive));
  }
  std::uint64_t largest = 0;
  for (const auto& name : *names) largest = std::max(largest, set_aside_slot_number(name));
  return largest;
}

}  // namespace

Result<BackupRef> next_slot_name(std::string_view pool) {
  auto slots = TOLO_TRY(list_slot_directories(pool));
  // A number once given stays the slot's, also after recovery moved it into
  // the archive: a restore by that name must never reach another capture.
  std::uint64_t largest = TOLO_TRY(largest_set_aside_number(pool));
  for (const auto& slot : slots) largest = std::max(largest, backup_slot_number(file_name(slot).value_or("")));
  auto next = format_backup_ref(largest + 1);
  if (!next)
    return fail(ErrorCode::state_unavailable,
                "the backup pool {} has used every slot number up to slot-999999999999; no new slot can be named",
                lossy_utf8(pool));
  return std::move(*next);
}

}  // namespace tolo
