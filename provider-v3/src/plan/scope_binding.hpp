#pragma once
// Which target scope a target is managed under, and the check that a plan
// names that same scope: a plan under another scope would measure another
// inventory than the one the provider recorded.

#include <optional>
#include <string_view>

#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The scope whose scoped projection declaration owns exactly the namespaces
// the target's current provider state records (the first such declaration;
// with no recorded namespaces, the first declaration that lists none). No
// state file, one of another schema, or no matching declaration: unscoped.
std::optional<TargetScope> recorded_target_scope(const HarnessDescriptor& descriptor,
                                                 const LoadedProviderState& state);

// Passes for an unscoped target or a plan of the recorded scope; else
// unsupported_operation "{} is managed under target_scope {}, and this plan
// names {}; ...".
ProtocolResult<void> check_plan_scope_binding(const HarnessDescriptor& descriptor, const LoadedProviderState& state,
                                              std::string_view target, std::optional<TargetScope> plan_scope);

}  // namespace tolo
