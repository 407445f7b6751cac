#pragma once
// How a version tree leaves a prefix. A displaced or removed version tree is
// emptied entry by entry against the entry list recorded for it, and
// anything the record does not describe stops the removal before it is
// touched. A staging tree, which no receipt describes, is identified by its
// recorded identity and removed whole. Every refusal is the software
// catch-all error.

#include <span>
#include <string_view>

#include "platform/errors.hpp"
#include "software/observation/tree_entry.hpp"
#include "storage/fs/identity.hpp"

namespace tolo {

// Empties the tree open at `tree` deepest entries first, each checked
// against its recorded mode, kind and content just before it goes, each
// parent synced after; the root itself stays for the caller. The tree may
// already have lost recorded entries (a removal that stopped halfway); it
// must hold nothing else. The whole removal has 20 seconds.
Result<void> remove_recorded_tree(int tree, std::span<const receipt::Entry> entries);

// The same for the entries just observed in the tree against its record
// (observe_recorded_entries), in walk order, the root first.
Result<void> remove_observed_entries(int tree, std::span<const receipt::Entry> present);

// Removes the directory `name` of `parent` when it is the directory open at
// `held` (same device and inode).
Result<void> remove_directory_through(int parent, std::string_view name, int held);

// Removes the directory `name` of `parent`, which must have `identity`,
// with everything in it, never following a link; then syncs `parent`.
Result<void> remove_staging_tree(int parent, std::string_view name, const Identity& identity);

}  // namespace tolo
