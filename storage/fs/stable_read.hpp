#pragma once
// Observing an entry beneath a directory while proving that neither the
// entry's ancestors nor the directory itself changed during the look.

#include <functional>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"

namespace tolo {

// Walks the ancestors of `relative_path` beneath `anchor_fd`, observes the
// file there (observe_file) and walks again: both walks must find the same
// ancestors with the same identities. Gives the ancestors and the file's
// stamp and content, or no file when it or an ancestor is absent. Any
// difference or failure is the forward catch-all error.
Result<Observation> observe_entry_stably(int anchor_fd, std::string_view relative_path);

// Opens `directory` (open_plain_directory), observes `relative_path` beneath
// it stably, and opens `directory` again: a directory replaced meanwhile
// (another device or inode) is the forward catch-all error. This is how a
// configuration file that a forward operation may rewrite is read.
// Held roots (held_root.hpp) are started from where they stand: a held root
// that contains `directory` is the anchor instead (the names below it walked
// without following a link, nothing opened again), and one standing at an
// ancestor on `relative_path`'s way (the control directory beneath the
// target's root) is walked from instead of opening it by name; the ancestors
// keep the keys, and for an unchanged tree the identities, the walk from
// `directory` gives.
Result<Observation> read_file_stably(std::string_view directory, std::string_view relative_path);

namespace detail {
// read_file_stably with `between` run after the observation and before the
// directory is opened again; lets tests replace the directory at that point.
Result<Observation> read_file_stably(std::string_view directory, std::string_view relative_path,
                                     const std::function<void()>& between);
}  // namespace detail

}  // namespace tolo
