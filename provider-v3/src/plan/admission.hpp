#pragma once
// Admitting a configuration plan that a caller hands back to apply-operation:
// reading the members the backup-path apply needs, checking each against
// what apply was given, and binding the plan to this provider, release,
// target and bundle. Admission reads the plan object, the clock and a named
// bundle; it writes nothing and takes no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/plan/admitted_plan.hpp"

namespace tolo {

// What apply-operation hands to admission besides the plan object: the
// --target text, the plan digest it already verified against the object,
// its --provider-release-digest, and the bundle claim and --prefix it named.
struct AdmissionRequest {
  std::string_view target;
  std::string_view plan_digest;
  std::string_view provider_release_digest;
  const std::optional<BundleClaim>& bundle;
  const std::optional<std::string>& prefix;
};

// Admits a configuration plan (one without a recovery_mode member), in this
// order: operation; expiry against `now` (whole seconds); no --prefix; the
// plan bound to this provider's identity, this release digest and the
// resolved target; every member plan-operation writes for the operation
// present with the type it was written in (provider_unavailable "the plan
// artifact has no {}"); the members the operation needs (install and
// replace: the bundle named at apply, equal to the plan's bundle member and
// validated again; restore: its backup_ref and restore_target_digest, texts;
// remove: its end states against the bundle named at apply; patch and
// detach: the instruction members); then
// operation_id, the given plan digest, expected_target_digest and the scope.
// A plan bound elsewhere is stale "forward configuration requires the
// original bound plan and unchanged owned state", as the forward engine
// words it. The result goes to the backup-path apply.
ProtocolResult<AdmittedPlan> admit_configuration_plan_at(const HarnessDescriptor& descriptor, const json::Value& plan,
                                                         const AdmissionRequest& request, std::int64_t now);
// The same against the realtime clock.
ProtocolResult<AdmittedPlan> admit_configuration_plan(const HarnessDescriptor& descriptor, const json::Value& plan,
                                                      const AdmissionRequest& request);

// The non-empty component identifiers of a bundle's conversion report, in
// entry order: the component references its provider state records.
std::vector<std::string> conversion_component_refs(const std::vector<bundle::ConversionEntry>& entries);

}  // namespace tolo
