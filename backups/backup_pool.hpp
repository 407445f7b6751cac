#pragma once
// The backup pool of a target: the directory "backups" in its control
// directory, one slot directory per capture named by its `BackupRef`.

#include <string>
#include <string_view>
#include <vector>

#include "storage/errors.hpp"

namespace tolo {

struct BackupPool {
  std::string path;
  // How many unheld completed slots pruning keeps.
  unsigned retention_bound = 10;
};

// The pool's name inside the control directory.
inline constexpr std::string_view kBackupPoolName = "backups";

// The paths of the pool's slot directories (entries named like a
// `BackupRef` that are directories, links followed), completed and
// incomplete alike, in listing order. An absent pool has none; "cannot list
// {}" and "cannot read an entry of {}" (state_unavailable) otherwise.
Result<std::vector<std::string>> list_slot_directories(std::string_view pool);

}  // namespace tolo
