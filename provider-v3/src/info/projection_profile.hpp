#pragma once
// Projection profiles: which component kinds the provider can project into a
// target, how, into which namespaces and within which limits. Plans and
// bundles bind to a profile's digest.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {

std::string_view display_component_kind(ComponentKind kind);
std::string_view display_projection_kind(ProjectionKind kind);

struct ProjectionProfile {
  std::string profile_id;
  DigestText digest;
  std::vector<std::string> component_kinds;
  std::vector<std::string> projection_kinds;
  std::vector<std::string> native_namespaces;
  std::vector<std::string> bundle_formats;
  std::optional<TargetScope> target_scope;
  std::uint64_t max_files = 0;
  std::uint64_t max_bytes = 0;
};

ProtocolResult<ProjectionProfile> build_projection_profile(std::string_view profile_id,
                                                           std::span<const ComponentKind> component_kinds,
                                                           std::span<const ProjectionKind> projection_kinds,
                                                           std::span<const std::string_view> native_namespaces,
                                                           std::uint64_t max_files, std::uint64_t max_bytes,
                                                           std::optional<TargetScope> scope);

// The profile that governs a target of the given scope: the scoped
// declaration for that scope, or the global one.
ProtocolResult<ProjectionProfile> select_projection_profile(const HarnessDescriptor& descriptor,
                                                            std::optional<TargetScope> scope);
ProtocolResult<ProjectionProfile> global_projection_profile(const HarnessDescriptor& descriptor);
ProtocolResult<std::vector<ProjectionProfile>> scoped_projection_profiles(const HarnessDescriptor& descriptor);

json::Value serialize_projection_profile(const ProjectionProfile& profile);

}  // namespace tolo
