#pragma once
// validate-bundle: checks the named bundle against its claims and answers
// valid or rejected. It never refuses: a bundle that fails is an answer.

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {

// The four claim members, then "valid": true, or "rejected": true, "reason"
// and "detail" of the first failed check. The target is not consulted.
json::Value run_validate_bundle(const HarnessDescriptor& descriptor, const request::ValidateBundle& request);

}  // namespace tolo
