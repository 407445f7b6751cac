#pragma once
// What the maintenance surface puts into the plans it builds in memory,
// where no caller names an operation identifier or an expiry: both are
// derived here, and the effect lines are written from the apply kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/plan/admitted_plan.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"

namespace tolo {

// "operation_" and the first 24 hex digits of the SHA-256 of
// "{provider}:{target digest}:{seconds}": two changes of the same target
// state within one second get the same identifier. A clock before 1970
// counts as second 0.
std::string derive_operation_id(const HarnessDescriptor& descriptor, std::string_view target_digest,
                                std::int64_t now_seconds);
std::string derive_operation_id(const HarnessDescriptor& descriptor, std::string_view target_digest);

// The expiry of a maintenance plan: 600 seconds after `now_seconds`, in the
// exact shape plans carry, milliseconds 000. An instant before 1970 gives
// 1970-01-01T00:00:00.000Z.
std::string plan_expiry_text(std::int64_t now_seconds);

// The effect lines of a maintenance plan: the capture line, then what the
// kind does. `setup_display` names the setup where the kind writes or
// records one.
std::vector<std::string> describe_plan_effects(const HarnessDescriptor& descriptor, const ApplyKind& kind,
                                               std::optional<std::string_view> setup_display);

// provider_unavailable "a restore effect is required to plan a restore".
ProtocolError restore_effect_required_error();

// The plan object the maintenance transaction applies: the same document
// `serialize_plan_artifact` writes.
json::Value serialize_plan_artifact_for_apply(const ProviderPlan& plan);

// provider_unavailable "the plan artifact cannot be encoded: {}".
ProtocolError plan_encode_error(std::string_view message);

}  // namespace tolo
