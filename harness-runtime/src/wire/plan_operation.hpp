#pragma once
// plan-operation: the plan artifact for one operation on one target, in the
// planned envelope. Planning is pure: it reads the target, its control
// directory, the backup pool, the provider state and a named bundle, and
// writes, creates and locks nothing.

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {

ProtocolResult<json::Value> run_plan_operation(const HarnessDescriptor& descriptor,
                                               const request::PlanOperation& request);

}  // namespace tolo
