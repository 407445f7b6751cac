/*
 * Compares a caller's plan with members rebuilt here from the descriptor, target, release digest
 * and claim, then condenses it into a ForwardRequest. The scope is read before the rebuilding,
 * because it selects the projection profile whose digest is one of the rebuilt values. Bound
 * members are compared next, then unknown names refused, and only then are the remaining members
 * read. The first failing step returns its error, so no partly filled request gets out.
 */
#include "forward/request/bound_plan_check.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/unicode.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"
#include "provider-v3/src/plan/admission.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "model/operation.hpp"
#include "storage/digest/digest.hpp"

namespace tolo::forward {

namespace {

// Members the plan may carry without a rebuilt value to equal; being listed here does not make one
// required.
constexpr std::array<std::string_view, 6> kPermittedMembers = {"operation", "operation_id", "expires_at",
                                                               "expected_target_digest", "effects", "target_scope"};

// A scope that parses is still refused unless one of the descriptor's profiles is declared for it.
bool declares_scope(const HarnessDescriptor& descriptor, TargetScope scope) {
  return std::any_of(descriptor.scoped_profiles.begin(), descriptor.scoped_profiles.end(),
                     [&](const ProjectionProfileDeclaration& d) { return d.scope == scope; });
}

}  // namespace

ProtocolResult<ForwardRequest> check_forward_plan(const HarnessDescriptor& descriptor, std::string_view target_text,
                                                  const json::Value& plan, std::string_view plan_digest,
                                                  std::string_view provider_release_digest,
                                                  const std::optional<BundleClaim>& claim) {
  ResolvedTarget target = TOLO_TRY_PROTOCOL(resolve_target_directory(target_text, descriptor.control_directory));

  // Stays empty when the plan has no target_scope, and the profile is then selected without a
  // scope.
  std::optional<TargetScope> scope;
  if (const json::Value* member = plan.find("target_scope")) {
    if (!member->is_string()) return plan_mismatch();
    scope = parse_target_scope(member->as_string());
    if (!scope || !declares_scope(descriptor, *scope)) return plan_mismatch();
  }

  const DigestText build_digest = TOLO_TRY(compute_provider_build_digest(descriptor));
  const ProjectionProfile profile = TOLO_TRY(select_projection_profile(descriptor, scope));
  // Without a claim the rebuilt value is JSON null, so the plan must carry that member as null;
  // leaving it out is a mismatch.
  const auto bound = bound_plan_members(descriptor, build_digest, provider_release_digest,
                                        lossy_utf8(target.canonical_path), profile.digest,
                                        claim ? bundle_claim_value(*claim) : json::Value(nullptr));
  constexpr std::string_view kRecoveryMode = "recovery_mode";

  if (!plan.is_object()) return plan_mismatch();
  // What makes it a forward plan at all is named before any member it binds.
  const json::Value* mode = plan.find(kRecoveryMode);
  if (!mode || !canonically_equal(*mode, json::Value("forward")))
    return std::unexpected(forward_plan_mismatch_error("the plan's recovery_mode is not forward"));
  for (const auto& [name, value] : bound) {
    const json::Value* given = plan.find(name);
    if (!given || !canonically_equal(*given, value)) return std::unexpected(bound_member_mismatch(name, !given));
  }
  // The loop above proved that every bound member is there; this one proves that nothing unknown
  // is. A member named "note" is in neither list and refuses the plan.
  for (const json::Member& member : plan.as_object()) {
    const auto is_named = [&](std::string_view name) { return name == member.key; };
    const bool is_bound = is_named(kRecoveryMode) ||
                          std::any_of(bound.begin(), bound.end(), [&](const auto& b) { return is_named(b.first); });
    if (!is_bound && std::none_of(kPermittedMembers.begin(), kPermittedMembers.end(), is_named)) return plan_mismatch();
  }

  const Operation operation = TOLO_TRY(read_plan_operation(plan));
  const bool bundled = operation == Operation::install || operation == Operation::replace;
  // Install with a claim and remove without one pass; install without a claim, remove with one,
  // and any other operation are refused.
  if (!(bundled && claim) && !(operation == Operation::remove && !claim)) return plan_mismatch();

  const json::Value* effects = plan.find("effects");
  if (!effects || !effects->is_array() || effects->as_array().empty()) return plan_mismatch();

  const std::string expires_at = TOLO_TRY(require_plan_string(plan, "expires_at"));
  if (!parse_expiry_timestamp(expires_at)) return plan_mismatch();

  ForwardRequest request;
  // Moved only now, since the bound members above needed its canonical path.
  request.target = std::move(target);
  if (scope) request.target_scope = std::string(display_target_scope(*scope));
  request.operation_id = TOLO_TRY(require_plan_string(plan, "operation_id"));
  request.plan_digest = std::string(plan_digest);
  request.operation = std::string(display_operation(operation));
  // Only required to be a string here; it is handed on without being compared with the target's
  // state.
  request.expected_target_digest = TOLO_TRY(require_plan_string(plan, "expected_target_digest"));
  return request;
}

}  // namespace tolo::forward
