/*
 * Infers a target's scope by matching the namespaces in its provider state against the
 * descriptor's scoped profiles, and refuses a plan that names another scope. The check runs the
 * lookup itself, so a caller passes only the loaded state and the plan's scope.
 */
#include "provider-v3/src/plan/scope_binding.hpp"

#include <algorithm>

#include "home/provider_state/state_file.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"

namespace tolo {

std::optional<TargetScope> recorded_target_scope(const HarnessDescriptor& descriptor,
                                                 const LoadedProviderState& loaded) {
  const ProviderState* state = loaded.current_state();
  if (!state) return std::optional<TargetScope>();
  const auto& owned = state->native_ownership;
  for (const auto& declaration : descriptor.scoped_profiles) {
    const auto& namespaces = declaration.native_namespaces;
    // Equal sizes plus each declared name found among the owned ones make the match independent of
    // order: declared {a, b} matches owned [b, a], but neither [a] nor [a, b, c].
    const bool wins =
        owned.empty() ? namespaces.empty()
                      : namespaces.size() == owned.size() &&
                            std::all_of(namespaces.begin(), namespaces.end(), [&](std::string_view name) {
                              return std::find(owned.begin(), owned.end(), name) != owned.end();
                            });
    if (wins) return declaration.scope;
  }
  return std::optional<TargetScope>();
}

ProtocolResult<void> check_plan_scope_binding(const HarnessDescriptor& descriptor, const LoadedProviderState& state,
                                              std::string_view target, std::optional<TargetScope> plan_scope) {
  const auto recorded = recorded_target_scope(descriptor, state);
  // A plan without a scope differs from a recorded one, so it is refused.
  if (!recorded || plan_scope == recorded) return {};
  return refuse(ReasonCode::unsupported_operation,
                "{} is managed under target_scope {}, and this plan names {}; a plan under another scope would "
                "measure another inventory, so name the scope the target is managed under",
                target, display_target_scope(*recorded),
                plan_scope ? display_target_scope(*plan_scope) : std::string_view("the global profile"));
}

}  // namespace tolo
