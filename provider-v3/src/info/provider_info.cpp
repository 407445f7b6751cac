/*
 * Assembles the JSON description of the provider from its descriptor: identity and build digest,
 * the commands, operations and platforms it supports, and its profiles. The parts that can fail,
 * the build digest and the profiles, are computed before the object is begun, so an error returns
 * with no half-built description.
 */
#include "provider-v3/src/info/provider_info.hpp"

#include "provider-v3/src/argv/provider_request.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"

namespace tolo {
namespace {

json::Array texts(std::initializer_list<std::string_view> items) {
  json::Array out;
  for (auto item : items) out.emplace_back(item);
  return out;
}

}  // namespace

ProtocolResult<json::Value> run_provider_info(const HarnessDescriptor& d) {
  DigestText build_digest = TOLO_TRY(compute_provider_build_digest(d));
  ProjectionProfile global = TOLO_TRY(global_projection_profile(d));
  std::vector<ProjectionProfile> scoped = TOLO_TRY(scoped_projection_profiles(d));

  json::Object info;
  info.push("protocol_version", 3);
  info.push("provider_id", d.provider_id);
  info.push("harness_id", d.harness_id);
  info.push("provider_version", d.version);
  info.push("provider_build_digest", build_digest);
  json::Array commands;
  // The cast needs the enumerators to run from 0 to `kProviderCommandCount` - 1 without gaps; the
  // operations loop below depends on `kOperationCount` in the same way.
  for (std::size_t k = 0; k < kProviderCommandCount; ++k)
    commands.emplace_back(display_protocol_command(static_cast<ProviderCommand>(k)));
  info.push("supported_commands", std::move(commands));
  json::Array operations;
  for (std::size_t k = 0; k < kOperationCount; ++k) operations.emplace_back(display_operation(static_cast<Operation>(k)));
  info.push("supported_operations", std::move(operations));
  info.push("supported_os", texts({"linux", "macos", "windows"}));
  info.push("supported_arch", texts({"x86_64", "arm64"}));
  json::Array profiles;
  for (auto name : d.permission_profiles) profiles.emplace_back(name);
  info.push("permission_profiles", std::move(profiles));
  info.push("projection_profile", serialize_projection_profile(global));
  // The key is absent, not an empty array, when the descriptor declares no scoped profiles.
  if (!scoped.empty()) {
    json::Array items;
    for (const auto& p : scoped) items.push_back(serialize_projection_profile(p));
    info.push("scoped_projection_profiles", std::move(items));
  }
  info.push("status_request_fields", texts({"target_scope"}));
  info.push("plan_request_fields",
            texts({"target_scope", "end_state", "capture_mode", "recovery_mode", "instruction_section"}));
  return json::Value(std::move(info));
}

}  // namespace tolo
