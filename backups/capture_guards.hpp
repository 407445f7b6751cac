#pragma once
// The two guards that run before a capture: owned paths must be content,
// not symbolic links, and a restore holds the slot it reads from so that the
// capture's own pruning cannot take it.

#include <string>
#include <string_view>
#include <vector>

#include "backups/backup_pool.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/fs/path_parents.hpp"
#include "storage/tree/links.hpp"

namespace tolo {

// Refuses (unsupported_native_surface) when a symbolic link stands at or
// anywhere beneath one of the owned paths, naming every such link by its
// relative path, sorted. Writes nothing. With `examined`, it is given the
// status of each owned path the check took (collect_symlinks_under_each's),
// for the capture that follows under the same lock. With `walked`, what a
// digest's walk under the same lock met, the directories it saw whole are
// not walked again.
ProtocolResult<void> refuse_linked_owned_paths(std::string_view target_root, const std::vector<std::string>& owned_paths,
                                               std::vector<EntryStatus>* examined = nullptr,
                                               const WalkedLinks* walked = nullptr);

struct RestoreSourceHold {
  BackupRef backup_ref;
  // True when this restore placed the hold; only then does it release the
  // slot at commit, so a hold a person placed survives the restore.
  bool newly_held = false;
};

// Holds the restore's source slot with the reason "restore operation {}".
// A text that is no reference, or a slot that is not completed, refuses.
// With `pool_fd` the slot is held beneath the pool held open there, never
// by the pool's path (-1: by path).
ProtocolResult<RestoreSourceHold> hold_restore_source(const HarnessDescriptor& descriptor, const BackupPool& pool, std::string_view operation_id,
                                                      std::string_view source_ref, int pool_fd = -1);

}  // namespace tolo
