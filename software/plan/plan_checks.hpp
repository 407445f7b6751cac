#pragma once
// The checks a software plan passes before it is applied: its header names
// this provider, release, target, scope and platform; its planned artifacts
// can be read; the downloaded artifact is exactly this build's platform
// artifact and verifies; and the target and the prefix are still what the
// plan was made against. None of them writes anything.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "model/operation.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "home/provider_state/state_file.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "software/artifact/verified_artifact.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// The software request of one apply.
struct SoftwarePlanRequest {
  Operation operation = Operation::software_install;
  std::string software_prefix;
  std::string software_version;
  std::string operation_id;
  std::string expected_software_digest;
  std::vector<SoftwareArtifact> artifacts;
  std::string plan_digest;
};

// stale "the software plan does not match this provider, release, target,
// scope or platform; no software effect was made" unless every header
// member is this provider's own and the plan binds no native capture.
ProtocolResult<void> check_software_plan_header(const HarnessDescriptor& descriptor, std::string_view target,
                                                std::string_view provider_release_digest, const json::Value& plan);

// The planned artifacts, each an object (members in any order, others
// ignored) or an array of the five values; none when the member is missing
// or null.
ProtocolResult<std::vector<SoftwareArtifact>> read_software_artifacts(const json::Value& plan);

struct CheckedArtifact {
  VerifiedArtifact artifact;
  ReleaseBuild build;
};

// Exactly one artifact given and one planned, equal to this platform's
// build of the release, and the given file verified against it.
ProtocolResult<CheckedArtifact> check_software_artifacts(const AgentRelease& release,
                                                         const SoftwarePlanRequest& request,
                                                         std::span<const std::string> paths);

// A removal downloads nothing: no artifact given and none planned.
ProtocolResult<void> check_removal_artifacts(const SoftwarePlanRequest& request, std::span<const std::string> paths);

// "the artifact for {} must match {}: {}", with the reason of the cause.
ProtocolError make_artifact_mismatch_error(const AgentRelease& release, const ReleaseBuild& build,
                                           const ProviderError& error);

// The plan's expiry, its scope against the scope the target is managed
// under, and its target digest, measured exactly as planning measured it.
ProtocolResult<void> check_software_target_scope(const HarnessDescriptor& descriptor, const json::Value& plan,
                                                 std::string_view target);

// The digest a software plan binds of its target: planning and applying
// both measure through this one function, with the state `records` read
// for the command.
ProtocolResult<DigestText> measure_software_target(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                   Operation operation, std::optional<TargetScope> scope,
                                                   ProviderRecords& records);

// The prefix digest still equals the plan's.
ProtocolResult<void> check_prefix_unchanged(std::string_view prefix, std::string_view expected);
// The same for the prefix the caller holds.
ProtocolResult<void> check_prefix_unchanged(PrefixAt prefix, std::string_view expected);

}  // namespace tolo
