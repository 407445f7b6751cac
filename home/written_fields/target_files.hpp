#pragma once
// Reading and addressing files inside a target on behalf of the written-
// fields record and the declared-file writes. A file in a target is outside
// input: it is read only when it is a regular file within a bound, never
// through a symbolic link at any component below the target root, and never
// by a read that could wait on a FIFO.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/file_failure.hpp"

namespace tolo {

// The largest target file read here: the bound of every file the forward
// engine writes into a target, so no file this provider wrote is larger.
inline constexpr std::size_t kTargetFileMaxBytes = 33'554'432;

// The bytes of `relative` beneath `root`, none when it (or a directory on the
// way) does not exist. Any other failure is its errno with its text: ELOOP
// for a link at any component, ENOTDIR, EISDIR, EINVAL for a FIFO, socket or
// device, EFBIG above `max_bytes` (as read_bounded_open_file words them).
std::expected<std::optional<std::string>, FileFailure> read_target_file(std::string_view root,
                                                                        std::string_view relative,
                                                                        std::size_t max_bytes = kTargetFileMaxBytes);

// `root` joined with `relative` when the relative path stays beneath the
// root: not empty, not absolute, no NUL, and every "/"-separated component
// non-empty and neither "." nor "..". Else state_unavailable
// "{} is not inside {}" (the joined path, the root), so no write or removal
// is ever aimed outside the target.
Result<std::string> confined_target_path(std::string_view root, std::string_view relative);

// state_unavailable "cannot create {}: {system error}" and "cannot remove
// {}: {system error}" (the path), the system error also the source. A failed
// read is cannot_read_file_error.
ProviderError cannot_create_error(std::string_view path, int err);
ProviderError cannot_remove_error(std::string_view path, int err);

}  // namespace tolo
