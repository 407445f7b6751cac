#pragma once
// What plan-operation says of a software plan: the release it settles, the
// one artifact the caller downloads for this platform, and one sentence per
// step the apply will take. Computed from the compiled-in release catalog
// and the prefix as it stands; nothing is downloaded, written or locked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "model/operation.hpp"
#include "platform/errors.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"

namespace tolo {

// provider_unavailable "software operations require an absolute --prefix,
// separate from --target".
ProtocolError make_prefix_required_error();

struct SoftwarePlanNarrative {
  std::vector<SoftwareArtifact> artifacts;
  std::vector<std::string> effects;
  std::string version;
};

// Install and update: the release named (the current one when none is),
// its build for this platform, and the lines. An update needs an installed
// version.
ProtocolResult<SoftwarePlanNarrative> describe_software_plan(const ReleaseCatalog& catalog, std::string_view prefix,
                                                             Operation operation,
                                                             std::optional<std::string_view> requested_version);

}  // namespace tolo
