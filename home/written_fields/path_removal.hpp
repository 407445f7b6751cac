#pragma once
// Removing what the provider wrote from a target: one file or one whole
// tree, and the protected removal that never deletes the agent's private
// files (its credentials, trust decisions and sessions) even when they lie
// inside a tree being removed.

#include <memory>
#include <string>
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

// Many paths removed whole, each beneath its parent directory held open
// from the target's root (reached once, as the command holds it), so that
// no path is looked up from the root again; each parent is flushed once,
// when the removals move on from it or finish. For paths in byte order,
// where everything beneath one directory comes together.
class HeldRemovals {
 public:
  explicit HeldRemovals(std::string_view root);
  ~HeldRemovals();
  HeldRemovals(const HeldRemovals&) = delete;
  HeldRemovals& operator=(const HeldRemovals&) = delete;

  // Removes the file or tree at `relative` as remove_path does; a missing
  // path is success. False, with nothing done, where the parent cannot be
  // reached through the held directories (a link, something else than a
  // directory, a failed open on the way): the caller then removes the path
  // by remove_path, which names what stands in the way.
  ProtocolResult<bool> remove(std::string_view relative);

  // Flushes the directory removed from last.
  ProtocolResult<void> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolo
