/*
 * Builds projection profiles from the descriptor's declarations, turning enum kinds into text, and
 * gives each a digest over its own content. The global and the scoped paths both end in
 * `build_projection_profile`, so the same checks apply to either. `profile_members` feeds the
 * digest and the serialized output alike, which keeps the two in step: a member added there for
 * every profile also changes every profile's digest.
 */
#include "provider-v3/src/info/projection_profile.hpp"

#include <array>

#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {
namespace {

// Every member but "digest", in the order the profile is written.
json::Object profile_members(const ProjectionProfile& p) {
  json::Object o;
  o.push("profile_id", p.profile_id);
  o.push("component_kinds", json::text_array(p.component_kinds));
  o.push("projection_kinds", json::text_array(p.projection_kinds));
  o.push("native_namespaces", json::text_array(p.native_namespaces));
  o.push("bundle_formats", json::text_array(p.bundle_formats));
  o.push("max_files", p.max_files);
  o.push("max_bytes", p.max_bytes);
  // Left out, not written as null, when there is no scope, so the digest of an unscoped profile
  // covers no such member.
  if (p.target_scope) o.push("target_scope", display_target_scope(*p.target_scope));
  return o;
}

ProtocolResult<ProjectionProfile> build_from(const HarnessDescriptor& d, const ProjectionProfileDeclaration& decl) {
  return build_projection_profile(decl.profile_id, decl.component_kinds, decl.projection_kinds, decl.native_namespaces,
                                  d.max_files, d.max_bytes, decl.scope);
}

}  // namespace

// The enum's value is the index, so value 2 gives "mcp". The table must follow the order of
// `ComponentKind`, and a kind numbered 8 or above would read past its end.
std::string_view display_component_kind(ComponentKind kind) {
  static constexpr std::array<std::string_view, 8> names = {"instruction", "skill", "mcp",    "hook",
                                                            "command",     "agent", "plugin", "setting"};
  return names[static_cast<std::size_t>(kind)];
}

// Indexed by value like the table above, here with four names, so the order of `ProjectionKind`
// must match.
std::string_view display_projection_kind(ProjectionKind kind) {
  static constexpr std::array<std::string_view, 4> names = {"marketplace", "plugin", "native_files", "package"};
  return names[static_cast<std::size_t>(kind)];
}

ProtocolResult<ProjectionProfile> build_projection_profile(std::string_view profile_id,
                                                           std::span<const ComponentKind> component_kinds,
                                                           std::span<const ProjectionKind> projection_kinds,
                                                           std::span<const std::string_view> native_namespaces,
                                                           std::uint64_t max_files, std::uint64_t max_bytes,
                                                           std::optional<TargetScope> scope) {
  ProjectionProfile p;
  p.profile_id = profile_id;
  for (auto k : component_kinds) p.component_kinds.emplace_back(display_component_kind(k));
  for (auto k : projection_kinds) p.projection_kinds.emplace_back(display_projection_kind(k));
  for (auto n : native_namespaces) p.native_namespaces.emplace_back(n);
  // The same text as `kBundleFormat` in validation.hpp but written out separately, so the two have
  // to change together; it is also part of the digest.
  p.bundle_formats = {"qarn-bundle/2"};
  p.target_scope = scope;
  p.max_files = max_files;
  p.max_bytes = max_bytes;

  auto declaration_error = [](std::string message) { return std::unexpected(ProtocolError::declaration(std::move(message))); };
  if (p.component_kinds.empty()) return declaration_error("a projection profile must declare at least one component_kinds");
  if (p.projection_kinds.empty()) return declaration_error("a projection profile must declare at least one projection_kinds");
  if (p.native_namespaces.empty()) return declaration_error("a projection profile must declare at least one native_namespaces");
  if (p.profile_id.empty()) return declaration_error("a projection profile must have an identity");
  if (max_files == 0 || max_bytes == 0) return declaration_error("a projection profile limit cannot be zero");

  // The digest covers every written member but itself, limits included, so raising `max_files`
  // alone gives the profile a new digest.
  auto digest = domain_digest(domains::projection, json::Value(profile_members(p)));
  if (!digest) return declaration_error(digest.error().message);
  p.digest = std::move(*digest);
  return p;
}

ProtocolResult<ProjectionProfile> global_projection_profile(const HarnessDescriptor& d) {
  return build_projection_profile(d.global_profile_id, d.global_component_kinds, d.global_projection_kinds,
                                  d.native_namespaces, d.max_files, d.max_bytes, std::nullopt);
}

// With no scope given, or one that no declaration names, the global profile is the answer, and its
// `target_scope` is empty even if a scope was asked for. If two declarations share a scope, the
// first wins.
ProtocolResult<ProjectionProfile> select_projection_profile(const HarnessDescriptor& d, std::optional<TargetScope> scope) {
  if (scope)
    for (const auto& decl : d.scoped_profiles)
      if (decl.scope == scope) return build_from(d, decl);
  return global_projection_profile(d);
}

// One declaration that fails its checks fails the whole call; no partial list is returned.
ProtocolResult<std::vector<ProjectionProfile>> scoped_projection_profiles(const HarnessDescriptor& d) {
  std::vector<ProjectionProfile> out;
  for (const auto& decl : d.scoped_profiles) out.push_back(TOLO_TRY(build_from(d, decl)));
  return out;
}

json::Value serialize_projection_profile(const ProjectionProfile& p) {
  json::Object o = profile_members(p);
  // Position 1 puts the digest right after `profile_id`, which `profile_members` always writes
  // first, so `begin() + 1` is in range.
  o.members.insert(o.members.begin() + 1, json::Member{"digest", p.digest});
  return o;
}

}  // namespace tolo
