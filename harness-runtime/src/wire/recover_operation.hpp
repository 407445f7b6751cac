#pragma once
// recover-operation: resolves what an interrupted backup-path apply left on
// the target named by --target, under its writer lock.

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {

ProtocolResult<json::Value> run_recover_operation(const HarnessDescriptor& descriptor,
                                                  const request::RecoverOperation& request);

}  // namespace tolo
