#pragma once
// Installing one version of the agent's program into a locked prefix, inside
// an admitted operation: a verified release artifact becomes the version
// tree <prefix>/<version> (through a staging tree that is sealed by its
// digest and then renamed into place), the version is exposed as
// <prefix>/bin/<command>, its receipt is written, the tree it displaced is
// removed, and the operation ends with the outcome installed. Every durable
// step is named in the installation record before it is taken, so a run
// that stops for any reason, a crash included, leaves a record from which
// the next apply of the same plan rolls back or finishes. An install and an
// update take the same road.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/artifact/verified_artifact.hpp"
#include "software/records/installation_record.hpp"
#include "software/records/operation_records.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// Runs the admitted install or update of `request`, answering the outcome an
// earlier run already recorded without doing anything. The artifact is
// closed whichever way this ends.
Result<Outcome> run_software_install(const SoftwarePrefix& prefix, const Intent& request, const AgentRelease& release,
                                     const ReleaseBuild& build, VerifiedArtifact artifact);

struct InstalledVersion {
  std::string version;
  std::string tree_path;
  std::string bin_path;
  std::uint64_t files = 0;
};

Result<InstalledVersion> install_software_version(const AgentRelease& release, const ReleaseBuild& build,
                                                  VerifiedArtifact artifact, PrefixAt prefix,
                                                  const Intent& request);

// The steps a recorded installation goes through once its stage is filled;
// the resume of an interrupted one calls them too.
Result<void> record_extracted_files(RecordedInstallation& installation, std::uint64_t files);
Result<void> promote_stage(RecordedInstallation& installation);
Result<void> complete_installation(RecordedInstallation& installation);

// Switches the exposure to the promoted version, after setting aside a file
// of someone's that an exposure found damaged held at bin/<command>.
Result<void> expose_installation(RecordedInstallation& installation);

// The displaced tree at the quarantine name, with the recorded identity,
// whatever it holds (complete_installation decides whether it is emptied or
// set aside); none when it is gone.
Result<std::optional<UniqueFd>> check_displaced_tree(const RecordedInstallation& installation);

Result<Identity> require_stage_identity(const installation::Record& record);

// Observes the promoted version tree, which must be the sealed stage, and
// writes its receipt.
Result<void> write_installation_receipt(int prefix, std::string_view command, std::string_view version,
                                        std::string_view member, std::string_view artifact_sha256,
                                        std::string_view sealed_digest, const Identity& stage_identity);

}  // namespace tolo
