#pragma once
// Removing a directory tree without following a link: a link met on the way
// goes itself, never what it points to. Nothing here flushes; the caller
// flushes the parent it removed from when the removal must survive a crash.

#include <string_view>

#include "storage/fs/sys_result.hpp"

namespace tolo {

// What is done with a directory inside the tree that its owner may not
// write or search.
enum class ClosedDirectories {
  refuse,       // left as it is: removing from it fails (EACCES)
  make_owned,   // given owner read, write and search first (the tree is ours)
};

// Empties the directory open as `dir`. Each directory's names are gathered
// before any is removed, so a listing never runs over entries that are
// disappearing. An entry already gone counts as removed; the first other
// failure stops the removal and is returned bare.
SysResult<void> empty_directory_at(int dir, ClosedDirectories closed);

// Removes `name` in `parent` and, when it is a directory, everything in it
// first, as empty_directory_at does. An absent `name` counts as removed.
SysResult<void> remove_tree_at(int parent, std::string_view name, ClosedDirectories closed);

}  // namespace tolo
