#pragma once
// The provider-info answer: identity, what the provider supports, and its
// projection profiles.

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "platform/errors.hpp"

namespace tolo {

ProtocolResult<json::Value> run_provider_info(const HarnessDescriptor& descriptor);

}  // namespace tolo
