#pragma once
// The protocol executor: runs one parsed request and returns the whole
// response document, or the refusal or declaration error to print.

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {

ProtocolResult<json::Value> run_provider_request(const HarnessDescriptor& descriptor, const ProviderRequest& request);

}  // namespace tolo
