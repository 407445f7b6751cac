#pragma once
// Removing one file so that its disappearance survives a crash.

#include <string_view>

#include "storage/fs/sys_result.hpp"

namespace tolo {

// Unlinks `path`, then flushes its parent directory. Returns the system
// error unwrapped: the unlink's, a missing file included (nothing is flushed
// then), or the flush's, in which case the file is gone but its removal may
// not survive a crash.
SysResult<void> remove_file_and_sync_parent(std::string_view path);

}  // namespace tolo
