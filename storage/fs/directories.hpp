#pragma once
// Creating directories: plain creation with missing ancestors, and the
// private directories (the control directory) restricted to the owner.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// Creates `path` and every missing ancestor with `mode` before the umask.
// Existing directories (also reached through a link) are accepted; the
// first failure is returned bare.
SysResult<void> create_directory_all(std::string_view path, mode_t mode = 0777);

// Makes sure a directory exists at base/name and returns that path. An
// existing directory is accepted with its mode untouched; an absent one is
// created (ancestors with the umask-derived mode) and restricted to 0700
// through its own descriptor, so a link planted meanwhile is never chmodded.
// Anything else standing there, a file or a link even to a directory, is
// invalid_target "{} exists but is not a plain directory"; failing to
// create or restrict is state_unavailable.
Result<std::string> ensure_private_directory(std::string_view base, std::string_view name);

// The target's control directory, made private as above.
Result<std::string> ensure_private_directory(const ResolvedTarget& target);

}  // namespace tolo
