#include "home/provider_state/state_building.hpp"

#include "platform/unicode.hpp"
#include "home/provider_state/state_file.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"
#include "provider-v3/src/plan/plan_member.hpp"

namespace tolo {

namespace {

// Visits each setup fact as (the facts' member, the state's member), so that
// the copies in both directions walk one list and cannot drift apart.
template <class Facts, class State, class Visit>
void visit_setup_facts(Facts& facts, State& state, Visit&& visit) {
  visit(facts.component_refs, state.component_refs);
  visit(facts.setup_stable_id, state.setup_stable_id);
  visit(facts.setup_definition_digest, state.setup_definition_digest);
  visit(facts.setup_version, state.setup_version);
  visit(facts.setup_version_passport_digest, state.setup_version_passport_digest);
  visit(facts.bundle_format, state.bundle_format);
  visit(facts.bundle_digest, state.bundle_digest);
  visit(facts.artifact_digest, state.artifact_digest);
}

}  // namespace

void take_setup_facts(AppliedSetupFacts& facts, const ProviderState& state) {
  visit_setup_facts(facts, state, [](auto& to, const auto& from) { to = from; });
}

std::vector<std::string> scope_native_namespaces(const HarnessDescriptor& d, std::optional<TargetScope> scope) {
  std::span<const std::string_view> names = d.native_namespaces;
  if (scope) {
    for (const auto& decl : d.scoped_profiles) {
      if (decl.scope == scope) {
        names = decl.native_namespaces;
        break;
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

ProtocolResult<ProviderState> build_provider_state(const HarnessDescriptor& d, std::string_view target,
                                                   const ApplyContext& context,
                                                   const std::string& target_precondition_digest,
                                                   const std::string& target_identity_digest,
                                                   const AppliedSetupFacts& facts) {
  auto previous = TOLO_TRY_PROTOCOL(read_provider_state(target, d.state_file));
  auto build_digest = TOLO_TRY(compute_provider_build_digest(d));
  std::optional<std::string> release_digest;
  if (const json::Value* v = context.plan.find("provider_release_digest"); v && v->is_string())
    release_digest = v->as_string();
  auto profile = TOLO_TRY(select_projection_profile(d, context.scope));
  auto operation_id = TOLO_TRY(require_plan_string(context.plan, "operation_id"));

  ProviderState s;
  s.state_schema = kProviderStateSchema;
  s.protocol_version = 3;
  s.provider_id = d.provider_id;
  s.provider_version = d.version;
  s.provider_build_digest = std::move(build_digest);
  s.provider_release_digest = std::move(release_digest);
  s.harness_id = d.harness_id;
  s.canonical_target = lossy_utf8(target);
  s.target_identity_digest = target_identity_digest;
  visit_setup_facts(facts, s, [](const auto& from, auto& to) { to = from; });
  s.projection_profile_digest = std::move(profile.digest);
  s.provider_plan_digest = context.plan_digest;
  s.operation_id = std::move(operation_id);
  s.target_precondition_digest = target_precondition_digest;
  s.native_ownership = scope_native_namespaces(d, context.scope);
  s.written_paths = facts.written_paths;
  s.backup_ref = std::nullopt;
  if (const ProviderState* p = previous.current_state()) s.previous_verified_identity = p->target_identity_digest;
  s.drift_state = DriftState::clean;
  return s;
}

ProtocolResult<void> record_provider_state_after_apply(const HarnessDescriptor& d, std::string_view target,
                                                       const ApplyContext& context,
                                                       const std::string& target_precondition_digest,
                                                       const std::string& target_identity_digest,
                                                       const std::string& backup_ref, const AppliedSetupFacts& facts) {
  auto state = TOLO_TRY(
      build_provider_state(d, target, context, target_precondition_digest, target_identity_digest, facts));
  state.backup_ref = backup_ref;
  TOLO_TRY_PROTOCOL(write_provider_state(state, target, d.state_file));
  return {};
}

}  // namespace tolo
