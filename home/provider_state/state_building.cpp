/*
 * Copies setup facts between what an apply gathers and the provider state, both ways through one
 * shared list, and resolves which native namespaces a scope covers. The written paths are not on
 * that list, so code that builds a state has to copy them separately.
 */
#include "home/provider_state/state_building.hpp"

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
  // The source is const in both directions, so an assignment the wrong way round does not compile.
  visit_setup_facts(facts, state, [](auto& to, const auto& from) { to = from; });
}

void give_setup_facts(ProviderState& state, const AppliedSetupFacts& facts) {
  visit_setup_facts(facts, state, [](const auto& from, auto& to) { to = from; });
}

std::vector<std::string> scope_native_namespaces(const HarnessDescriptor& d, std::optional<TargetScope> scope) {
  std::span<const std::string_view> names = d.native_namespaces;
  if (scope) {
    for (const auto& decl : d.scoped_profiles) {
      // The first match wins even when its own list is empty: the result is then empty, not the
      // global names.
      if (decl.scope == scope) {
        names = decl.native_namespaces;
        break;
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace tolo
