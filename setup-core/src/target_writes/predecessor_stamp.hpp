#pragma once
// Adopting a target from the provider that came before: its stamp file is
// kept, moved into the control directory's "adopted" directory, so the
// target no longer looks like the predecessor's and nothing is deleted.

#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kAdoptedDirectoryName = "adopted";

// Creates "adopted" in `control_directory` (with its ancestors, none
// reached through a link) and renames the stamp at `stamp_path` into it
// under its own name, through the directories so held, never over one
// moved there before. Failures, provider_unavailable: "{} cannot be created: {}"
// (also when "adopted" is a link or no directory) and "{} could not be moved
// to {}: {}".
ProtocolResult<void> adopt_old_stamp(std::string_view control_directory, std::string_view stamp_path);

// Undoes the move of an adopt that did not complete: moves the stamp named
// `stamp_name` from "adopted" in the control directory back to the target
// root, only when it stands there and nothing stands at the root, then
// removes "adopted" when that leaves it empty. Neither directory is reached
// through a link; the stamp itself, a link or not, is moved as it is.
// Anything else found is left as it is. provider_unavailable "{} could not
// be moved back to {}: {}" when the rename fails, and with "{path}: {system
// error}" as its cause when a look on the way fails (the directories'
// absence aside).
ProtocolResult<void> return_adopted_stamp(std::string_view target_root, std::string_view control_name,
                                          std::string_view stamp_name);

}  // namespace tolo
