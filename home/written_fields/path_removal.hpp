#pragma once
// Removing what the provider wrote from a target: one file or one whole
// tree, and the protected removal that never deletes the agent's private
// files (its credentials, trust decisions and sessions) even when they lie
// inside a tree being removed.

#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Removes the file or the whole tree at `path` (beneath `root`). The parent
// must be free of links below the root; the tree is removed through
// directory handles without ever following a link, so a link inside it is
// removed itself and what it names is left alone. A missing path is
// success. Failure: state_unavailable "cannot remove {}".
ProtocolResult<void> remove_path(std::string_view path, std::string_view root);

// Removal of `path` that leaves the descriptor's private names at the target
// root untouched: a private path itself is left alone (success), an
// ancestor of one is emptied entry by entry and removed only when nothing
// protected remains in it; anything else is removed with `remove_path`.
ProtocolResult<void> remove_tree_protected(const HarnessDescriptor& descriptor, std::string_view path,
                                           std::string_view root);

}  // namespace tolo
