#pragma once
// Walking the ancestor directories of a relative path beneath an anchor,
// one directory at a time, never following a symbolic link, recording the
// identity of each directory passed.

#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

struct EntryWalk {
  UniqueFd parent;             // the entry's parent directory; empty when an ancestor is missing
  ParentMap parents;  // the ancestors found, up to the first missing one
};

// Walks every component of `relative_path` but the last beneath `anchor_fd`
// (which is never closed or moved). The path must pass check_forward_path.
// A missing ancestor ends the walk without a parent, unless `create` is set:
// then it is made (mkdirat, 0777 before the umask) and the directory it was
// made in is synced. A link or a non-directory in place of an ancestor, and
// every other failure, is the forward catch-all error.
Result<EntryWalk> walk_entry_parents(int anchor_fd, std::string_view relative_path, bool create);

}  // namespace tolo
