#pragma once
// Walking the ancestors of many relative paths beneath one anchor, as
// walk_entry_parents walks those of one, while the directories of the last
// path stay open: the next path beneath the same directories looks each of
// them up by name again, to prove it is still the one held, but opens none.
// A pass over paths in byte order, where everything beneath one directory
// comes together, opens each directory once.
//
// Every directory held was opened by name beneath the one before it,
// without following a link. A name that leads to another directory by now
// is opened afresh, as a new walk would open it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

class DurableBatch;

struct HeldEntryWalk {
  int parent = -1;             // lent until the next walk; -1 when an ancestor is missing
  ParentMap parents;  // the ancestors found, up to the first missing one
};

class EntryWalker {
 public:
  // `anchor_fd` is lent: it is never closed or moved.
  explicit EntryWalker(int anchor_fd) : anchor_(anchor_fd) {}

  // As walk_entry_parents, with the parent lent instead of given. A
  // directory made with `create` is flushed in the directory it was made in
  // at once, or, with `batch`, noted there: it is durable once the batch's
  // sync_files has succeeded.
  Result<HeldEntryWalk> walk(std::string_view relative_path, bool create, DurableBatch* batch = nullptr);

  // As observe_entry_stably: the ancestors walked, the file observed beneath
  // the parent, then every ancestor looked up by name once more beneath the
  // one before it. Each must still be the directory walked, and a missing
  // one still missing; anything else is the forward catch-all error.
  Result<Observation> observe(std::string_view relative_path);

  // The parent of the entry walked or observed last, lent as walk lends it;
  // -1 when an ancestor was missing.
  int last_parent() const { return missing_.empty() ? at(chain_.size()) : -1; }

  // Closes every directory held.
  void drop() {
    chain_.clear();
    missing_.clear();
  }

 private:
  struct Held {
    std::string name;
    UniqueFd fd;
    Identity identity;
  };

  int at(std::size_t depth) const { return depth == 0 ? anchor_ : chain_[depth - 1].fd.get(); }
  // The directories walked last are still where they were found, and the
  // one the walk stopped at, if any, is still absent beneath the last.
  Result<void> confirm() const;

  int anchor_;
  std::vector<Held> chain_;  // below the anchor, outermost first
  std::string missing_;      // the component the last walk found absent, if any
};

}  // namespace tolo
