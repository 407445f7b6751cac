#pragma once
// Turning the content a planner gathered into a plan artifact, after
// checking which members each operation may and must carry, and the answer
// plan-operation prints around it. The maintenance surface builds its
// in-memory plans through the same checker.

#include <optional>
#include <string>
#include <vector>

#include "provider-v3/src/plan/plan_artifact.hpp"

namespace tolo {

// The unchecked content of a plan. Format, protocol version, platform and
// recovery mode are not part of it: the builder adds the first three, and
// plan-operation sets the last after building.
struct PlanDraft {
  std::vector<SoftwareArtifact> software_artifacts;
  std::vector<EndState> end_state;
  std::vector<std::string> effects;
  std::optional<PlanBundle> bundle;
  std::optional<std::string> backup_ref;
  std::optional<std::string> restore_target_digest;
  std::optional<NativeCapture> native_capture;
  std::optional<std::string> permission_profile;
  std::optional<std::string> instruction_path;
  std::optional<std::string> instruction_text;
  std::optional<std::string> instruction_observed_digest;
  std::string provider_id;
  std::string provider_version;
  std::string provider_build_digest;
  std::string provider_release_digest;
  std::string operation_id;
  std::string canonical_target;
  std::string expected_target_digest;
  std::string projection_profile_digest;
  std::string expires_at;
  std::optional<std::string> software_prefix;
  std::optional<std::string> expected_software_digest;
  std::optional<std::string> software_version;
  std::optional<TargetScope> target_scope;
  std::optional<bool> instruction_observed_present;
  Operation operation = Operation::install;
};

// Checks the draft's members against its operation (effects present and
// non-empty; restored digest on restore only; end states on remove only and
// well formed; instruction members on the two instruction operations only;
// the software binding on software operations only) and builds the plan.
// Every refusal is provider_unavailable; the first rule that fails decides.
ProtocolResult<ProviderPlan> check_and_build_plan(PlanDraft draft);

// The plan from a draft that passed the checks.
ProviderPlan build_plan_artifact(PlanDraft draft);

// The planned answer: "state" "planned", "plan_digest", "effects",
// "expected_target_digest", the four bundle claims and "valid" true when the
// plan names a bundle, and last "plan".
ProtocolResult<json::Value> plan_operation_response(const ProviderPlan& plan);

}  // namespace tolo
