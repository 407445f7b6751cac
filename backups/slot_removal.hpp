#pragma once
// Deleting one entry of the pool with everything beneath it, reached through
// directory descriptors and never following a symbolic link: a link named
// like a slot is removed itself, and the tree it points at is left alone.

#include <string_view>

#include "storage/fs/sys_result.hpp"

namespace tolo {

// Removes `name` in the directory `pool` (reached without following a
// link: ELOOP for one on the way). A directory is emptied depth
// first (each directory made writable first, since a captured payload may
// keep read-only directories) and then removed; anything else, a link
// included, is unlinked. An entry that is already gone counts as removed.
SysResult<void> remove_pool_entry(std::string_view pool, std::string_view name);

}  // namespace tolo
