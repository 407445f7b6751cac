#pragma once
// plan-operation in forward mode: the engine's whole change derivation run
// against the target as it stands, read afresh and written nowhere, so that
// planning refuses what apply-operation would refuse; and the plan's effect
// lines from what it found.

#include <optional>
#include <string>
#include <vector>

#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "storage/fs/target.hpp"

namespace tolo::forward {

// install or replace: the named bundle checked for the scope, the target
// checked as the executor checks a fresh operation (foreign home,
// unambiguous ownership, recorded written paths, and the ledger against the
// one the forward store kept, read with the store opened only to read), the
// change set derived, then "retain desired bytes until forward recovery
// completes; create no configuration backup" and the lines of the declared
// files. `operation_id`: the one planned, under which an install or
// replace recovery set aside unfinished is planned again once its plan was
// lost (set_aside_operation_note).
ProtocolResult<std::vector<std::string>> plan_forward_configuration(const HarnessDescriptor& descriptor,
                                                                    const ResolvedTarget& target,
                                                                    const LoadedProviderState& state,
                                                                    Operation operation,
                                                                    const std::optional<BundleClaim>& claim,
                                                                    std::optional<TargetScope> scope,
                                                                    std::string_view operation_id);

// remove: the same checks and the derivation without a bundle, then
// "withdraw recorded configuration without creating a backup" and one line
// per change, in path order: the retained remainder of a withdrawal, or a
// removed file.
ProtocolResult<std::vector<std::string>> plan_forward_withdrawal(const HarnessDescriptor& descriptor,
                                                                 const ResolvedTarget& target,
                                                                 const LoadedProviderState& state,
                                                                 std::optional<TargetScope> scope,
                                                                 std::string_view operation_id);

}  // namespace tolo::forward
