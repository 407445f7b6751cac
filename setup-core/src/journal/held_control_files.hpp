#pragma once
// A target's root, its control directory and its backup pool held open for
// the rest of a command and registered as held roots (storage/fs/held_root):
// every link-free walk of a path beneath them, the journal, the lock, the
// slots with their payloads, records and markers, starts from these
// descriptors, never from a path resolved again. A command that renames,
// replaces or moves aside one of them itself does not hold that one.

#include <optional>

#include "backups/pool_location.hpp"
#include "platform/errors.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

struct HeldControlFiles {
  std::optional<HeldRoot> root;
  std::optional<UniqueFd> control;
  std::optional<HeldRoot> control_root;
  std::optional<UniqueFd> pool;
  std::optional<HeldRoot> pool_root;

  // -1 when none stands.
  int control_fd() const { return control ? control->get() : -1; }
  int pool_fd() const { return pool ? pool->get() : -1; }
};

// What hold_control_directory opens, then the pool beneath it as
// hold_backup_pool opens it, with their answers (none for what does not
// stand), the root, the control directory and the pool registered at their
// paths. A failed registration (no descriptor left) is state_unavailable
// "cannot open {path}: {system error}".
Result<HeldControlFiles> hold_control_files(const PoolLocation& location);

}  // namespace tolo
