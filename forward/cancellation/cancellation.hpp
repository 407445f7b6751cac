#pragma once
// apply-operation --cancel on a forward plan: an operation that has not
// started its effects is completed as cancelled and its recorded changes are
// dropped; an identifier the store has never seen is recorded as cancelled,
// so that the exact plan can never be applied afterwards. Repeating a
// cancellation answers the same. An operation already changing the target
// is not cancelled: applying the same plan finishes it.

#include <optional>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo::forward {

// The cancellation outcome, or the plan check's refusal, or every other
// failure converted for the protocol (the engine's catch-all arrives as
// recovery_required).
ProtocolResult<json::Value> cancel_forward_operation(const HarnessDescriptor& descriptor, std::string_view target,
                                                     const json::Value& plan, std::string_view plan_digest,
                                                     std::string_view provider_release_digest,
                                                     const std::optional<BundleClaim>& claim);

}  // namespace tolo::forward
