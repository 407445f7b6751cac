#pragma once
// The backup pool of a target: the directory "backups" in its control
// directory, one slot directory per capture named by its `BackupRef`.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/backup_ref.hpp"
#include "platform/errors.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

struct BackupPool {
  std::string path;
  // How many unheld completed slots pruning keeps.
  unsigned retention_bound = 10;
};

// The pool's name inside the control directory.
inline constexpr std::string_view kBackupPoolName = "backups";
inline constexpr unsigned kRetentionBound = 10;

// Creates the pool in `control_directory` (missing ancestors included, 0777
// before the umask) and restricts it to 0700, also when it already existed.
// state_unavailable "cannot create the backup pool at {}: {system error}" or
// "cannot protect local recovery storage; {pool}: {system error}". The pool is reached without following a link at
// any component and its mode set through its own descriptor, so a link on
// the way is refused (storage_link_error), never created through or
// chmodded.
Result<BackupPool> create_backup_pool(std::string_view control_directory);

// The paths of the pool's slot directories (entries named like a
// `BackupRef` that are directories, or symbolic links, which are never
// followed and so count as slots that cannot be read), completed and
// incomplete alike, in listing order. An absent pool has none; a pool
// reached through a link is storage_link_error; "cannot list {}: {system
// error}" and "cannot read an entry of {}: {system error}"
// (state_unavailable) otherwise.
Result<std::vector<std::string>> list_slot_directories(std::string_view pool);
// The same beneath the pool the caller holds open at `pool_fd`; `pool`
// names the paths given back and the messages.
Result<std::vector<std::string>> list_slot_directories_at(int pool_fd, std::string_view pool);

// The pool beneath the control directory the caller holds open at
// `control_fd` (-1: none stands), held for the listings and markers to stay
// beneath it: none when nothing stands there; a link there is storage_link_error; any other failure
// "cannot list {pool}: {system error}", as list_slot_directories has them.
Result<std::optional<UniqueFd>> hold_backup_pool(int control_fd, std::string_view pool);

// `path`, a path beneath `pool`, opened with `flags` beneath the pool held
// open at `pool_fd`, or by its path as open_link_free opens it when
// `pool_fd` is -1. Either way a link at any component fails with ELOOP.
SysResult<UniqueFd> open_in_pool(int pool_fd, std::string_view pool, std::string_view path, int flags);
// The status of the entry at `path` itself, reached the same way.
SysResult<struct stat> stat_in_pool(int pool_fd, std::string_view pool, std::string_view path);

// The slot `ref` of `pool` registered as a held root while the result lives,
// opened as every walk opens it (beneath the held pool when it is held), so
// that a slot read across several calls is one directory. None when it
// cannot be opened (absent, a link, no directory): the reads that follow
// then name what stands there.
std::optional<HeldRoot> hold_slot_directory(std::string_view pool, std::string_view ref);

// The name of the next slot: one more than the largest slot number present,
// completed or not, or kept by a slot recovery moved into the archive
// "incomplete" (slot-000000000001 for an empty pool); a listing of that
// archive that fails is "cannot list {}: {system error}". When the largest
// is slot-999999999999 no name is left: state_unavailable rather than a
// thirteen-digit name no reader would accept.
Result<BackupRef> next_slot_name(std::string_view pool);

}  // namespace tolo
