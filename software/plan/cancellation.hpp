#pragma once
// apply-operation --cancel of a software update or removal plan: the exact
// request is recorded as cancelled in the prefix's store under its
// operation identifier, so that the plan can never be applied afterwards.
// An operation an earlier apply admitted is closed as cancelled only while
// it provably did nothing; one that ended installed or removed cannot be,
// and the refusal says so after the catch-all: "{fixed}; {operation} {id}
// already finished: it installed {version} under {prefix}" (or "removed
// {version} from {prefix}", or "found no {version} to remove under
// {prefix}") "; there is nothing to cancel".

#include <cstddef>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "software/plan/plan_checks.hpp"

namespace tolo {

// The answer "state" "cancelled", "operation", "operation_id", "command",
// "version", "software_changed" false, "expected_software_digest".
ProtocolResult<json::Value> cancel_software_operation(const HarnessDescriptor& descriptor, std::string_view prefix,
                                                      const SoftwarePlanRequest& request, std::size_t artifact_count);

}  // namespace tolo
