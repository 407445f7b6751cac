#pragma once
// Removing one file so that its disappearance survives a crash.

#include <string_view>

#include "storage/fs/sys_result.hpp"

namespace tolo {

// Unlinks `path`, then flushes its parent directory (that flush's outcome
// is ignored). Returns the unlink's own system error unwrapped, a missing
// file included, in which case nothing is flushed.
SysResult<void> remove_file_and_sync_parent(std::string_view path);

}  // namespace tolo
