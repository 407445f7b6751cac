#pragma once
// Observing one file beneath an open directory: its identity, digest,
// length and permission bits, read so that a file moving or changing while
// it is read is refused rather than misreported.

#include <optional>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"

namespace tolo {

// None when nothing is named `name` in `dir_fd`. Otherwise the file must be
// a regular file (opened without following a link and without blocking, so
// a FIFO cannot stall) with exactly one link, its owner's read permission
// (without it, even where the open succeeds, it is an entry in the way, as
// forward_entry_in_the_way names it) and at most 32 MiB; it is read
// whole (never more than 32 MiB + 1 bytes) and must show the same size,
// modification time, link count and mode after the read, and the name must
// still lead to the same object. Every refusal is the forward catch-all
// error.
Result<std::optional<ObservedFile>> observe_file(int dir_fd, std::string_view name);

}  // namespace tolo
