#pragma once
// Which files the provider wrote in a target, as every operation learns it:
// the recorded written paths, and the paths one operation owns.

#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "model/operation.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The written paths of the target's current state file, in recorded order;
// empty without a state file. A state file of another schema predates these
// records and is refused (unsupported_operation) rather than widened to the
// scope's whole namespaces. The first takes the state as the command read
// it; the second reads it.
ProtocolResult<std::vector<std::string>> recorded_written_paths(const HarnessDescriptor& descriptor,
                                                                const LoadedProviderState& state,
                                                                std::string_view target,
                                                                std::optional<TargetScope> scope);
ProtocolResult<std::vector<std::string>> load_recorded_written_paths(const HarnessDescriptor& descriptor,
                                                                     std::string_view target,
                                                                     std::optional<TargetScope> scope);

// The paths an operation owns: the recorded written paths, except that a
// backup of a home with no state file at all owns the native paths present
// there (a home the provider never recorded).
ProtocolResult<std::vector<std::string>> resolve_owned_paths(const HarnessDescriptor& descriptor,
                                                             const LoadedProviderState& state,
                                                             std::string_view target,
                                                             std::optional<TargetScope> scope,
                                                             const std::vector<std::string>& recorded_written_paths,
                                                             Operation operation);

}  // namespace tolo
