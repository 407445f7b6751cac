#pragma once
// Opening and identifying directories for the stable-observation checks.
// Every failure is the forward engine's catch-all error (recovery_required),
// with the system error as source where a call failed, and the call or the
// entry in the way named (NamedCause).

#include <optional>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// Opens the directory at `path`. Where a held root (held_root.hpp)
// contains `path`, from that held descriptor, the names below it opened one
// at a time without following a link: the path is never resolved again.
// Elsewhere the parent is resolved by path as usual, and the last component
// (a name; not "." or "..") is opened beneath it as a directory without
// following a link; "/" itself is opened as the root. The handle is an
// anchor for relative operations.
Result<UniqueFd> open_plain_directory(std::string_view path);

// The held root registered exactly at `path`, opened to be read beneath;
// none when no held root stands there.
Result<std::optional<UniqueFd>> open_held_directory(std::string_view path);

// The directory `name` (one name) beneath `dir_fd`, the directory at
// `dir_path`: the held root registered at its path where one is (the
// control directory a command holds), else opened beneath `dir_fd` as
// open_directory_at opens it. The bare system error otherwise.
SysResult<UniqueFd> open_directory_held_or_at(int dir_fd, std::string_view dir_path, std::string_view name);

// The refusal of opening `name` beneath `dir_fd` as a directory, which
// failed with `err`: what stands there when it is no directory (a link
// included), else the failed call.
ProviderError directory_refusal(int err, int dir_fd, std::string_view name);

// The [device, inode] of an open descriptor; a descriptor of a symbolic
// link is refused.
Result<Identity> stat_open_descriptor(int fd);

// Flushes the directory's entries: opens "." beneath it and fsyncs that,
// retried while interrupted.
Result<void> sync_directory(int dir_fd);

}  // namespace tolo
