#pragma once
// The walk that keeps writes from passing through a symbolic link: run
// before every write, mode change or removal inside a target.

#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

// Succeeds when `path` is `root` or lies beneath it (whole components) and
// no existing component below `root` is a symbolic link; components that do
// not exist yet are allowed. `root` itself is not examined.
// Failures: "{path} is not inside {root}" and "cannot read {partial}"
// (state_unavailable), "{partial} is a symbolic link and is not written
// through" (integrity_mismatch).
Result<void> check_path_without_symlinks(std::string_view root, std::string_view path);

}  // namespace tolo
