#pragma once
// Reaching a target's backup pool from the --target a caller typed: one
// handle that prepares the control directory and the pool before a change,
// and two that only locate the pool for commands that read or mark slots.

#include <optional>
#include <string>
#include <string_view>

#include "backups/backup_pool.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

struct PoolLocation {
  ResolvedTarget target;
  std::string control_directory;
  BackupPool pool;
};

// Resolves the target, makes sure the private control directory exists and
// creates the pool (0700). Used before a capture and by recovery.
ProtocolResult<PoolLocation> prepare_control_storage(const HarnessDescriptor& descriptor, std::string_view target);
// The same for a target the command has already resolved.
ProtocolResult<PoolLocation> prepare_control_storage(ResolvedTarget target);

// Resolves the target and names its pool; creates nothing and does not test
// that the pool exists. The first serves hold and release, the second
// planning and the protocol's status.
ProtocolResult<PoolLocation> locate_backup_pool(const HarnessDescriptor& descriptor, std::string_view target);
ProtocolResult<PoolLocation> locate_backup_pool_for_planning(const HarnessDescriptor& descriptor, std::string_view target);
// The same for a target the command has already resolved.
PoolLocation locate_backup_pool(ResolvedTarget target);

// The pool beneath the control directory a command holds at `control_fd`
// (-1: none stands), opened without following a link for the command to
// hold for its life: the slots' markers are then reached beneath it, never
// by the pool's path again. None when no pool stands; storage_link_error
// for a link in its place; a failed open is failed_look_error of the pool.
Result<std::optional<UniqueFd>> hold_backup_pool(int control_fd, std::string_view pool);

}  // namespace tolo
