/*
 * Holds a software plan against values worked out afresh: its header against members rebuilt from
 * the descriptor, its artifact against the release's build, its target and prefix against digests
 * measured now. The first mismatch ends a check with a refusal, and nothing is kept between calls.
 * The artifacts read from the plan travel in the request and are compared later, when the
 * downloaded file is at hand. The apply runs the target and prefix checks before locking where no
 * store can exist, and again under the lock for an operation not yet recorded.
 */
#include "software/plan/plan_checks.hpp"

#include "home/release_catalog/release_catalog.hpp"
#include "platform/json/decode.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "provider-v3/src/plan/scope_binding.hpp"
#include "setup-core/src/apply/target_observation.hpp"
#include "software/observation/tree_observation.hpp"

namespace tolo {

namespace {

// What the plan was made against changed before admission: nothing was
// done, and a plan made against what stands now gets past it.
std::unexpected<ProtocolError> stale_before_admission(std::string_view what) {
  // The way out is set here because the apply adds its own next step only to an error that has
  // none.
  ProtocolError error = ProtocolError::coded(ReasonCode::stale, fmt::format("{}; no software effect was made", what));
  error.way_out = Clause{"plan and apply it again"};
  return std::unexpected(std::move(error));
}

// One wording for each header mismatch, so the answer does not tell which member differed.
std::unexpected<ProtocolError> header_refusal() {
  return refuse(ReasonCode::stale,
                "the software plan does not match this provider, release, target, scope or platform; no software "
                "effect was made");
}

}  // namespace

// Failures to resolve the target, select the profile or compute the build digest keep their own
// errors and are not turned into the header refusal.
ProtocolResult<void> check_software_plan_header(const HarnessDescriptor& descriptor, std::string_view target,
                                                std::string_view provider_release_digest, const json::Value& plan) {
  if (!plan.is_object()) return header_refusal();
  std::optional<TargetScope> scope;
  // A missing scope is accepted and leaves the choice to the profile selection; a scope that is
  // present but null, not a string or unknown is refused.
  if (const json::Value* member = plan.find("target_scope")) {
    if (!member->is_string()) return header_refusal();
    scope = parse_target_scope(member->as_string());
    if (!scope) return header_refusal();
  }
  const ResolvedTarget resolved =
      TOLO_TRY_PROTOCOL(resolve_target_directory(target, descriptor.control_directory));
  const ProjectionProfile profile = TOLO_TRY(select_projection_profile(descriptor, scope));
  const DigestText build_digest = TOLO_TRY(compute_provider_build_digest(descriptor));

  // The plan's scope takes part through the digest of the profile it selected. The path is made
  // valid UTF-8 first, since it is compared as JSON text.
  const auto expected = bound_plan_members(descriptor, build_digest, provider_release_digest,
                                           lossy_utf8(resolved.canonical_path), profile.digest, json::Value(nullptr));
  // Only the expected names are looked up, so other members of the plan pass here unnoticed.
  for (const auto& [name, value] : expected) {
    const json::Value* found = plan.find(name);
    if (!found || !canonically_equal(*found, value)) return header_refusal();
  }
  // Missing and null both pass; a value of another kind is refused, even false or an empty object.
  if (const json::Value* capture = plan.find("native_capture"); capture && !capture->is_null()) return header_refusal();
  return {};
}

ProtocolResult<std::vector<SoftwareArtifact>> read_software_artifacts(const json::Value& plan) {
  // A plan without the member gives an empty list and no error: a removal needs exactly that,
  // while an install is refused later for listing 0 artifacts.
  const json::Value* member = plan.is_object() ? plan.find("software_artifacts") : nullptr;
  if (!member || member->is_null()) return std::vector<SoftwareArtifact>{};
  auto artifacts = json::decode_array(*member, deserialize_software_artifact);
  if (!artifacts)
    return refuse(ReasonCode::provider_unavailable, "the plan artifact has no usable software_artifacts: {}",
                  artifacts.error().message);
  return std::move(*artifacts);
}

ProtocolError make_artifact_mismatch_error(const AgentRelease& release, const ReleaseBuild& build,
                                           const ProviderError& error) {
  return ProtocolError::coded(reason_for(error.code), fmt::format("the artifact for {} must match {}: {}",
                                                                  release.version, build.sha256, error.rendered()));
}

// Both counts are checked before either front() is called, and the file is read last, so a plan
// that does not match is refused without opening it. The build is returned too, since the
// installation needs it beside the artifact.
ProtocolResult<CheckedArtifact> check_software_artifacts(const AgentRelease& release,
                                                         const SoftwarePlanRequest& request,
                                                         std::span<const std::string> paths) {
  const std::string_view name = display_operation(request.operation);
  if (paths.size() != 1)
    return refuse(ReasonCode::provider_unavailable,
                  "{} installs the 1 artifact the plan named, and {} were given; pass one --software-artifact per "
                  "entry, in the plan's order",
                  name, paths.size());
  if (request.artifacts.size() != 1)
    return refuse(ReasonCode::provider_unavailable, "{} installs the 1 artifact the plan named, and the plan listed {}",
                  name, request.artifacts.size());
  const ReleaseBuild build = TOLO_TRY_PROTOCOL(find_release_build(release, "linux", "x86_64"));
  const SoftwareArtifact& planned = request.artifacts.front();
  // The digest is compared ahead of the other fields so that this refusal can name both values.
  if (planned.sha256 != build.sha256)
    return refuse(ReasonCode::digest_mismatch, "this plan binds {} but names {}; {} publishes {}", release.version,
                  planned.sha256, release.command, build.sha256);
  // The entry point is derived from the command: for a command "foo" the plan must say "bin/foo",
  // the same form the apply's answer reports.
  if (planned.platform != build.platform || planned.url != build.url || planned.byte_length != build.size ||
      planned.entry_point != fmt::format("bin/{}", release.command))
    return refuse(ReasonCode::digest_mismatch,
                  "the planned software artifact differs from this provider's exact platform artifact");
  auto artifact = read_verified_software_artifact(build, paths.front());
  if (!artifact) return std::unexpected(make_artifact_mismatch_error(release, build, artifact.error()));
  return CheckedArtifact{std::move(*artifact), build};
}

ProtocolResult<void> check_removal_artifacts(const SoftwarePlanRequest& request, std::span<const std::string> paths) {
  if (!paths.empty() || !request.artifacts.empty())
    return refuse(ReasonCode::unsupported_operation,
                  "software_remove downloads nothing, so it takes no --software-artifact");
  return {};
}

// The scope and operation are part of the observation request, so a caller must pass the plan's
// own for the digests to be comparable.
ProtocolResult<DigestText> measure_software_target(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                   Operation operation, std::optional<TargetScope> scope,
                                                   ProviderRecords& records) {
  LoadedProviderState state = TOLO_TRY(read_target_state(descriptor, target, records));
  TargetObservation seen =
      TOLO_TRY(observe_target(descriptor, target, std::move(state), ObservationRequest{operation, scope, {}, {}, {}}));
  return std::move(seen.expected_target_digest);
}

// Expiry comes first, so an expired plan is refused before the target is resolved or read. The
// scope binding precedes the digest, so a scope conflict gets its own refusal and not the one for
// a changed target.
ProtocolResult<void> check_software_target_scope(const HarnessDescriptor& descriptor, const json::Value& plan,
                                                 std::string_view target) {
  TOLO_TRY(check_plan_expiry(plan));
  const std::optional<TargetScope> scope = read_plan_target_scope(plan);
  const ResolvedTarget resolved =
      TOLO_TRY_PROTOCOL(resolve_target_directory(target, descriptor.control_directory));
  ProviderRecords records(descriptor, resolved.canonical_path);
  const LoadedProviderState state = TOLO_TRY(read_target_state(descriptor, resolved, records));
  TOLO_TRY(check_plan_scope_binding(descriptor, state, resolved.canonical_path, scope));
  const Operation operation = TOLO_TRY(read_plan_operation(plan));
  const DigestText digest = TOLO_TRY(measure_software_target(descriptor, resolved, operation, scope, records));
  if (TOLO_TRY(require_plan_string(plan, "expected_target_digest")) != digest)
    return stale_before_admission("the target changed before software operation admission");
  return {};
}

// Finds the prefix by its path, which the apply needs while it holds no directory there.
ProtocolResult<void> check_prefix_unchanged(std::string_view prefix, std::string_view expected) {
  const PrefixObservation seen = TOLO_TRY_PROTOCOL(observe_prefix_digest(prefix, kPrefixControlName));
  if (seen.digest != expected)
    return stale_before_admission("the software prefix changed before operation admission");
  return {};
}

// Measures through the held descriptor, so a directory put at the path meanwhile cannot be
// measured in place of the locked one.
ProtocolResult<void> check_prefix_unchanged(PrefixAt prefix, std::string_view expected) {
  const PrefixObservation seen = TOLO_TRY_PROTOCOL(observe_held_prefix_digest(prefix.fd, kPrefixControlName));
  if (seen.digest != expected)
    return stale_before_admission("the software prefix changed before operation admission");
  return {};
}

}  // namespace tolo
