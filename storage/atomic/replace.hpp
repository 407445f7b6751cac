#pragma once
// Atomic file replacement: a file is never written in place. Its new bytes
// go to the staging sibling, are flushed, take the replaced file's mode, and
// one rename moves them over the final name before the directory is flushed.
// A reader, or the disk after a crash, sees the old file or the new one
// whole, never a mix.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

// Replaces (or creates) `destination` with exactly `content`. Missing parent
// directories are created (0777 before the umask). A replaced file keeps its
// permission bits, set-id and sticky bits included; a new file gets 0666
// before the umask. A final link at the destination is replaced, never
// written through. Every failure is state_unavailable and leaves the
// destination as it was, with the staging file removed:
// "{} has no parent directory", "{} has no usable file name",
// "cannot create {}", "cannot stage {}", "cannot preserve the mode of {}",
// "cannot promote {} to {}"; except the last: when the directory cannot be
// flushed after the rename ("cannot flush directory {}: {}"), the new bytes
// stand at the destination but may not survive a crash.
Result<void> replace_file_atomically(std::string_view destination, std::string_view content);

// The same once the caller holds the destination's parent directory open
// as `dir` (reached its own way, so nothing here creates or looks up a
// parent): the same failures but "cannot create {}". With `mode`, the new
// file gets those permission bits on its descriptor before it is flushed
// and takes its name, instead of the replaced file's; failing that is
// "cannot set the mode of {}" (the destination).
Result<void> replace_file_in_directory(int dir, std::string_view destination, std::string_view content,
                                       std::optional<mode_t> mode = std::nullopt);

// The same for a file of the provider's own storage: the parent directory
// and its missing ancestors are reached and created without following a
// link at any component (storage/fs/link_free.hpp), and a link on the way
// is refused with storage_link_error.
Result<void> replace_storage_file_atomically(std::string_view destination, std::string_view content);

}  // namespace tolo
