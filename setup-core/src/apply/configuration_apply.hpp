#pragma once
// The backup-path apply: the one place where a configuration plan without a
// recovery_mode member changes a target. apply-operation hands it a plan
// that admission accepted; the maintenance change transaction hands it one
// built in memory. Under the target lock it measures the target again,
// captures a backup slot, publishes the journal, performs the plan's effect,
// records the new provider state, then commits and clears the journal.

#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/plan/admitted_plan.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Applies `plan` to the target named by `target` (the --target text) and
// gives the ApplyResult object: "state" "verified", "operation",
// "plan_digest", "expected_target_digest", "target_identity_digest",
// "backup_ref", "setup_id", in this order.
//
// Every refusal before the capture leaves the target's content as it was
// (stale "the target changed after the lock was taken; no effect was made",
// the native-capture refusals, the recovery guard, ...). A failure after the
// journal is published leaves it in phase prepared, and recover-operation
// puts the target back from the slot it names. The target lock is held for
// the whole run and released on every path.
ProtocolResult<json::Value> apply_configuration_plan(const HarnessDescriptor& descriptor, const AdmittedPlan& plan);

}  // namespace tolo
