#pragma once
// Adopting a target from the provider that came before: its stamp file is
// kept, moved into the control directory's "adopted" directory, so the
// target no longer looks like the predecessor's and nothing is deleted.

#include <string_view>

#include "storage/errors.hpp"

namespace tolo {

inline constexpr std::string_view kAdoptedDirectoryName = "adopted";

// Creates "adopted" in `control_directory` (with its ancestors) and renames
// the stamp at `stamp_path` into it under its own name, replacing one moved
// there before. Failures, provider_unavailable: "{} cannot be created: {}"
// (also when "adopted" is a link or no directory) and "{} could not be moved
// to {}: {}".
ProtocolResult<void> adopt_old_stamp(std::string_view control_directory, std::string_view stamp_path);

}  // namespace tolo
