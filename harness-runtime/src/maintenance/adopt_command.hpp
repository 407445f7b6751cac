#pragma once
// adopt: take over a target that still carries the earlier provider's stamp.
// The stamp is read and checked, the files it claims are reported as intact,
// changed or missing, and the change transaction then captures a backup,
// records the stamp's setup as this provider's and moves the stamp into the
// control directory. No file of the target is written or deleted.

#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "harness-runtime/src/maintenance/predecessor_record.hpp"
#include "provider-v3/src/argv/maintenance_command.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The most of a stamp this build reads.
inline constexpr std::size_t kMaxPredecessorStampBytes = std::size_t{8} << 20;

// Whether a path the stamp claims lies within the surface this provider
// owns: one of the descriptor's native namespaces or a path beneath one,
// with no empty, "." or ".." component (and no NUL, which no path holds).
bool stamp_path_within_surface(const HarnessDescriptor& descriptor, std::string_view path);

// How a claimed file stands against the stamp: "intact", "changed" or
// "missing" (no regular file there, links followed).
enum class ClaimedFileState { intact, changed, missing };
std::string_view display_claimed_file_state(ClaimedFileState state);

ProtocolResult<void> adopt_target(const HarnessDescriptor& descriptor, const maintenance::Adopt& command);

}  // namespace tolo
