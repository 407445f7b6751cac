#pragma once
// Copying a directory tree exactly (directories, file contents and
// permission bits) while refusing symbolic links on both sides, so a link
// planted in a target is neither captured into a backup nor written
// through on restore.

#include <span>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/tree/copy_file.hpp"

namespace tolo {

// Copies everything beneath `source` into `destination`, creating the
// destination with its missing ancestors (0777 before the umask). Entries
// are reached through directory descriptors without following links, and
// each file is written through a staging file, flushed and renamed into
// place with the source's permission bits, so an existing destination file
// is replaced, never truncated or written through (`into`
// CopyInto::unpublished writes new files at their names, for a destination
// nobody reads yet). Stops at the first
// failure, leaving what was copied so far:
//   "{} is a symbolic link and is not written through" (destination side),
//   "{} is a symbolic link and is not captured" (source side), both
//   integrity_mismatch; state_unavailable "cannot read {}",
//   "cannot create {}", "cannot list {}: {error}", "cannot read an entry of {}",
//   "{} has a name this kernel cannot represent", "cannot stat {}",
//   "cannot copy {} to {}" (also for a FIFO, socket or device, unread),
//   "cannot flush directory {}: {}" (a destination directory written into
//   cannot be flushed).
// A file whose destination path is among `leave` (sorted) is not copied:
// whatever stands there stays as it is.
Result<void> copy_tree(std::string_view source, std::string_view destination, CopyInto into = CopyInto::replace,
                       std::span<const std::string> leave = {});

// The same from the provider's own storage (a backup payload): the source
// is reached as link_free.hpp reaches it, never through a link at any
// component; a link on the way is storage_link_error.
Result<void> copy_tree_from_storage(std::string_view source, std::string_view destination,
                                    CopyInto into = CopyInto::replace);

// The same into the provider's own storage (a backup payload being
// captured): the destination and its missing ancestors are reached and made
// as link_free.hpp reaches them, so beneath a held slot they are made in it;
// a link on the way is storage_link_error.
Result<void> copy_tree_into_storage(std::string_view source, std::string_view destination,
                                    CopyInto into = CopyInto::replace);

// The error builders of the copy, each state_unavailable with the system
// error as source.
ProviderError cannot_read_entry_error(std::string_view directory, int err);
ProviderError cannot_stat_error(std::string_view path, int err);
ProviderError cannot_copy_error(std::string_view source, std::string_view destination, int err);

}  // namespace tolo
