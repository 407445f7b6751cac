/*
 * Takes a checked forward plan to its prepared state, or answers from what the store already holds
 * for that operation. run_forward_preparation turns the plan into a ForwardRequest, opens the
 * store and reads the operation's state, and that state picks the branch. An unseen operation goes
 * through prepare_fresh_operation, whose checks come before admission, so a refusal by one of them
 * admits nothing. A prepared operation is resumed, a completed one gives back its recorded
 * outcome, and the others are refused.
 */
#include "forward/executor/preparation_run.hpp"

#include "forward/admission/admission.hpp"
#include "forward/admission/operation_state.hpp"
#include "forward/changes/change_set.hpp"
#include "forward/preparation/preparation.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "home/native/foreign_home.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/configuration_ownership.hpp"
#include "model/identity_exclusions.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "provider-v3/src/plan/scope_binding.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProtocolError> mismatch() { return std::unexpected(forward_plan_mismatch_error()); }

ProtocolError cancelled_error() {
  return ProtocolError::coded(ReasonCode::stale, "the exact forward configuration operation was cancelled");
}

// An operation the store has never seen: every check a fresh admission
// needs, then its change set admitted as prepared and prepared.
ProtocolResult<json::Value> prepare_fresh_operation(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                                    const ForwardRequest& request, const json::Value& plan,
                                                    const std::optional<BundleClaim>& claim,
                                                    std::optional<TargetScope> scope) {
  const std::string& root = request.target.canonical_path;
  // Expiry is tested in this branch and not in run_forward_preparation, so resuming a prepared
  // operation does not pass through this call.
  TOLO_TRY(check_plan_expiry(plan));
  std::optional<CheckedBundle> bundle;
  if (claim) bundle = TOLO_TRY(read_and_check_bundle(descriptor, *claim, RequestedScope::of(scope)));
  const LoadedProviderState state = TOLO_TRY_PROTOCOL(read_provider_state(descriptor, root));
  TOLO_TRY(check_plan_scope_binding(descriptor, state, root, scope));
  TOLO_TRY(detect_foreign_home(descriptor, state, root, scope));
  TOLO_TRY(require_unambiguous_ownership(descriptor, state, root));
  const std::vector<std::string> recorded = TOLO_TRY(recorded_written_paths(descriptor, state, root, scope));
  const DigestText digest =
      TOLO_TRY_PROTOCOL(digest_directory_tree(request.target, recorded, target_identity_exclusions(descriptor)));
  // Compared before any change is derived: with a different digest, the changes would be computed
  // for a target other than the one the plan was bound to.
  if (digest != request.expected_target_digest) return mismatch();

  // bundle is set only when claim is, so claim holds a value here; with neither, the changes are
  // derived without a bundle.
  std::optional<ClaimedBundle> claimed;
  if (bundle) claimed.emplace(ClaimedBundle{*claim, *bundle});
  const ForwardChangeSet set = TOLO_TRY(compute_forward_changes(descriptor, store, claimed, recorded, scope));
  return TOLO_TRY_PROTOCOL(admit_forward_operation(store, request, context_to_json(set.context), set.changes));
}

}  // namespace

// Ambiguity shows as a null ownership value, which becomes the same mismatch refusal as a changed
// target digest.
ProtocolResult<void> require_unambiguous_ownership(const HarnessDescriptor& descriptor,
                                                   const LoadedProviderState& state, std::string_view target_root) {
  if (derive_configuration_ownership(descriptor, target_root, state).is_null()) return mismatch();
  return {};
}

ProtocolResult<json::Value> run_forward_preparation(const HarnessDescriptor& descriptor, std::string_view target,
                                                    const json::Value& plan, std::string_view plan_digest,
                                                    std::string_view provider_release_digest,
                                                    const std::optional<BundleClaim>& claim) {
  const ForwardRequest request =
      TOLO_TRY(check_forward_plan(descriptor, target, plan, plan_digest, provider_release_digest, claim));
  const std::optional<TargetScope> scope = read_plan_target_scope(plan);
  const ForwardStore store = TOLO_TRY_PROTOCOL(open_forward_store(request.target, descriptor.control_directory));

  ForwardOperationState state = TOLO_TRY_PROTOCOL(read_forward_operation_state(store, request));
  using Kind = ForwardOperationState::Kind;
  switch (state.kind) {
    case Kind::none: return prepare_fresh_operation(descriptor, store, request, plan, claim, scope);
    // Resuming proves the recorded entries again but derives nothing anew, which is why neither
    // the claim nor the scope is passed on.
    case Kind::prepared: return TOLO_TRY_PROTOCOL(prepare_forward_configuration(store, request));
    // Past the prepared phase files may already have changed, so the entries can no longer be
    // proved to be in their before-state.
    case Kind::applying:
    case Kind::finishing: return mismatch();
    // state is not const so that the outcome can be moved out of it here.
    case Kind::completed: return std::move(state.outcome);
    case Kind::cancelled: break;
  }
  return std::unexpected(cancelled_error());
}

}  // namespace tolo::forward
