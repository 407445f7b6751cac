#pragma once
// Writing one declared file of a setup into a target, and taking back what
// the provider wrote at one recorded path, without destroying what the user
// added: with field ownership a JSON file is merged and withdrawn member by
// member (the members recorded in the written-fields record), and the
// instruction file always keeps the consumer's marked region.

#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Writes `content` at `relative` in the target. With `field_ownership` set,
// an existing JSON file (by extension) is merged: the declared object's
// members replace or join the existing object's; an existing file that is
// not JSON is refused rather than overwritten. The instruction file gets its
// current region carried into the declared text. With the flag set, a
// declared JSON object's member names are recorded before the file is
// written. Writes go through a staging file and one rename, never through a
// link, never outside the target.
ProtocolResult<void> write_declared_file(const HarnessDescriptor& descriptor, std::string_view target_root,
                                         std::string_view relative, std::string_view content,
                                         bool field_ownership);

// Takes back what the provider wrote at `relative` and forgets the path in
// the record: with `field_ownership`, a JSON file loses only its recorded
// members (and goes when none is left); the instruction file keeps the
// consumer's front matter and region and goes when it has none; anything
// else is removed whole, never a private name of the agent.
ProtocolResult<void> withdraw_written_path(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, bool field_ownership);

}  // namespace tolo
