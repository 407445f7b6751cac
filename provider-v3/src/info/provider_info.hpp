#pragma once
// The provider-info answer: identity, what the provider supports, and its
// projection profiles.

#include "harness-runtime/src/facts/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "storage/errors.hpp"

namespace tolo {

ProtocolResult<json::Value> run_provider_info(const HarnessDescriptor& descriptor);

}  // namespace tolo
