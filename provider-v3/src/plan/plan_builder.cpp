/*
 * Checks a draft's members against its operation, turns it into a ProviderPlan and wraps the
 * finished plan in the planned answer. check_and_build_plan runs its rules in a fixed order,
 * returns at the first that fails and otherwise moves the draft into build_plan_artifact. That
 * second step checks nothing again, so calling it directly relies on the rules already holding.
 * plan_operation_response then serializes the plan once and uses that one object for both the
 * digest and the answer.
 */
#include "provider-v3/src/plan/plan_builder.hpp"

#include <algorithm>

namespace tolo {
namespace {

// The path is required in both cases, and a state word other than the two known ones is refused,
// so a new kind of end state has to be added here as well.
bool well_formed_end_state(const EndState& state) {
  if (state.path.empty()) return false;
  const bool all_three = state.member && state.sha256 && state.byte_length;
  if (state.end_state == "final_bytes") return all_three;
  if (state.end_state == "removed") return !all_three;
  return false;
}

// Treats an absent text and an empty one alike.
bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

ProtocolResult<ProviderPlan> check_and_build_plan(PlanDraft draft) {
  const auto name = display_operation(draft.operation);

  // Emptiness is tested on its own because any_of over an empty list is false and would let a plan
  // without effects through.
  if (draft.effects.empty() ||
      std::any_of(draft.effects.begin(), draft.effects.end(), [](const std::string& e) { return e.empty(); }))
    return refuse(ReasonCode::provider_unavailable, "a plan must enumerate at least one non-empty effect");

  if (draft.operation == Operation::restore) {
    if (!draft.restore_target_digest)
      return refuse(ReasonCode::provider_unavailable, "a restore plan must name the exact target it will produce");
  } else if (draft.restore_target_digest) {
    return refuse(ReasonCode::provider_unavailable, "a {} plan must not name a restored target digest", name);
  }

  if (draft.operation != Operation::remove && !draft.end_state.empty())
    return refuse(ReasonCode::provider_unavailable, "a {} plan must not carry per-path end states; only remove does",
                  name);
  // all_of over an empty list is true, so a remove without end states passes, as does every other
  // operation that got this far.
  if (!std::all_of(draft.end_state.begin(), draft.end_state.end(), well_formed_end_state))
    return refuse(ReasonCode::provider_unavailable,
                  "an end state names a path and is removed, or final_bytes with member, sha256 and byte_length");

  const bool instruction = is_instruction_operation(draft.operation);
  // Tests presence, not content: an empty instruction text counts as carried, and so does an
  // observed_present that holds false.
  const bool has_all_instruction = draft.instruction_path && draft.instruction_text &&
                                   draft.instruction_observed_digest && draft.instruction_observed_present;
  const bool has_any_instruction = draft.instruction_path || draft.instruction_text ||
                                   draft.instruction_observed_digest || draft.instruction_observed_present;
  // All or nothing. An instruction plan with three of the four members is refused because has_all
  // is false; an install with just the path is refused because has_any is true.
  if (instruction ? !has_all_instruction : has_any_instruction)
    return refuse(ReasonCode::provider_unavailable,
                  "a {} plan {} carry the instruction path, text and both observed members", name,
                  instruction ? "must" : "must not");

  if (is_software_operation(draft.operation)) {
    if (!non_empty(draft.software_prefix) || !non_empty(draft.software_version) ||
        !draft.expected_software_digest || !is_sha256_digest(*draft.expected_software_digest))
      return refuse(ReasonCode::provider_unavailable,
                    "a software plan must bind --prefix, its content digest and the exact software version");
  } else if (draft.expected_software_digest || non_empty(draft.software_prefix) ||
             non_empty(draft.software_version)) {
    // An empty prefix or version is tolerated on other operations and dropped when the plan is
    // built, but a digest that is present is refused even if its text is empty.
    return refuse(ReasonCode::provider_unavailable, "a {} plan must not bind a software prefix or version", name);
  }

  return build_plan_artifact(std::move(draft));
}

// Format and protocol version keep the defaults of ProviderPlan, and recovery_mode stays unset.
// Members are copied one by one, so a field added to the draft is silently lost until it gets a
// line here.
ProviderPlan build_plan_artifact(PlanDraft draft) {
  ProviderPlan plan;
  plan.provider_id = std::move(draft.provider_id);
  plan.provider_version = std::move(draft.provider_version);
  plan.provider_build_digest = std::move(draft.provider_build_digest);
  plan.provider_release_digest = std::move(draft.provider_release_digest);
  plan.operation_id = std::move(draft.operation_id);
  plan.operation = draft.operation;
  plan.canonical_target = std::move(draft.canonical_target);
  plan.expected_target_digest = std::move(draft.expected_target_digest);
  plan.projection_profile_digest = std::move(draft.projection_profile_digest);
  plan.bundle = std::move(draft.bundle);
  plan.backup_ref = std::move(draft.backup_ref);
  plan.restore_target_digest = std::move(draft.restore_target_digest);
  plan.native_capture = std::move(draft.native_capture);
  plan.permission_profile = std::move(draft.permission_profile);
  plan.target_scope = draft.target_scope;
  plan.expires_at = std::move(draft.expires_at);
  // Empty texts count as absent here, as the checks above treat them.
  if (non_empty(draft.software_prefix)) plan.software_prefix = std::move(draft.software_prefix);
  // Needs no test for empty text: after the checks it is either a well-formed SHA-256 digest or
  // absent.
  plan.expected_software_digest = std::move(draft.expected_software_digest);
  if (non_empty(draft.software_version)) plan.software_version = std::move(draft.software_version);
  plan.software_artifacts = std::move(draft.software_artifacts);
  plan.end_state = std::move(draft.end_state);
  plan.instruction_path = std::move(draft.instruction_path);
  plan.instruction_text = std::move(draft.instruction_text);
  plan.instruction_observed_digest = std::move(draft.instruction_observed_digest);
  plan.instruction_observed_present = draft.instruction_observed_present;
  plan.effects = std::move(draft.effects);
  return plan;
}

// The digest is computed before `object` is moved into the answer, and over that same object, so
// the printed "plan_digest" belongs to exactly the "plan" printed with it. If digesting fails, the
// error is returned and no answer is built.
ProtocolResult<json::Value> plan_operation_response(const ProviderPlan& plan) {
  json::Value object = serialize_plan_artifact(plan);
  DigestText digest = TOLO_TRY(digest_plan_object(object));
  json::Object answer;
  answer.push("state", "planned");
  answer.push("plan_digest", std::move(digest));
  answer.push("effects", json::text_array(plan.effects));
  answer.push("expected_target_digest", plan.expected_target_digest);
  if (plan.bundle) {
    // The claims are laid flat beside "plan_digest", not nested. They are a separate encoding, so
    // moving their keys and values out leaves the bundle inside `object` untouched.
    json::Value claims = plan_bundle_value(*plan.bundle);
    for (auto& member : claims.as_object()) answer.push(std::move(member.key), std::move(member.value));
    answer.push("valid", true);
  }
  answer.push("plan", std::move(object));
  return answer;
}

}  // namespace tolo
