#include "provider-v3/src/plan/plan_artifact.hpp"

namespace tolo {

EndState end_state_removed(std::string path) { return EndState{std::move(path), "removed", {}, {}, {}}; }

EndState end_state_final_bytes(std::string path, std::string member, std::string sha256, std::uint64_t byte_length) {
  return EndState{std::move(path), "final_bytes", std::move(member), std::move(sha256), byte_length};
}

PlanBundle plan_bundle_of(const BundleClaim& claim) {
  return PlanBundle{claim.bundle_format, claim.bundle_digest, claim.artifact_digest, claim.bundle_size};
}

json::Value provider_platform_value() {
  json::Object platform;
  platform.push("os", "linux");
  platform.push("arch", "x86_64");
  return platform;
}

std::string provider_platform_key() { return "linux/x86_64"; }

std::array<BoundPlanMember, 13> bound_plan_members(const HarnessDescriptor& descriptor, std::string_view build_digest,
                                                   std::string_view provider_release_digest,
                                                   std::string_view canonical_target, std::string_view profile_digest,
                                                   json::Value bundle) {
  return {{
      {"format", json::Value(kPlanFormat)},
      {"protocol_version", json::Value(kPlanProtocolVersion)},
      {"provider_id", json::Value(descriptor.provider_id)},
      {"provider_version", json::Value(descriptor.version)},
      {"provider_build_digest", json::Value(build_digest)},
      {"provider_release_digest", json::Value(provider_release_digest)},
      {"canonical_target", json::Value(canonical_target)},
      {"projection_profile_digest", json::Value(profile_digest)},
      {"platform", provider_platform_value()},
      {"bundle", std::move(bundle)},
      {"backup_ref", json::Value(nullptr)},
      {"restore_target_digest", json::Value(nullptr)},
      {"permission_profile", json::Value(nullptr)},
  }};
}

json::Value plan_bundle_value(const PlanBundle& bundle) {
  json::Object value;
  value.push("bundle_format", bundle.bundle_format);
  value.push("bundle_digest", bundle.bundle_digest);
  value.push("artifact_digest", bundle.artifact_digest);
  value.push("bundle_size", bundle.bundle_size);
  return value;
}

json::Value bundle_claim_value(const BundleClaim& claim) { return plan_bundle_value(plan_bundle_of(claim)); }

json::Value serialize_end_state(const EndState& state) {
  json::Object value;
  value.push("path", state.path);
  value.push("end_state", state.end_state);
  if (state.member) value.push("member", *state.member);
  if (state.sha256) value.push("sha256", *state.sha256);
  if (state.byte_length) value.push("byte_length", *state.byte_length);
  return value;
}

json::Value serialize_software_artifact(const SoftwareArtifact& artifact) {
  json::Object value;
  value.push("platform", artifact.platform);
  value.push("url", artifact.url);
  value.push("sha256", artifact.sha256);
  value.push("byte_length", artifact.byte_length);
  value.push("entry_point", artifact.entry_point);
  return value;
}

json::Value serialize_plan_artifact(const ProviderPlan& plan) {
  json::Object out;
  out.push("format", plan.format);
  out.push("protocol_version", plan.protocol_version);
  out.push("provider_id", plan.provider_id);
  out.push("provider_version", plan.provider_version);
  out.push("provider_build_digest", plan.provider_build_digest);
  out.push("provider_release_digest", plan.provider_release_digest);
  out.push("operation_id", plan.operation_id);
  out.push("operation", display_operation(plan.operation));
  out.push("canonical_target", plan.canonical_target);
  out.push("expected_target_digest", plan.expected_target_digest);
  out.push("projection_profile_digest", plan.projection_profile_digest);
  out.push("bundle", plan.bundle ? plan_bundle_value(*plan.bundle) : json::Value(nullptr));
  out.push("backup_ref", json::text_or_null(plan.backup_ref));
  out.push("restore_target_digest", json::text_or_null(plan.restore_target_digest));
  if (plan.native_capture) out.push("native_capture", serialize_native_capture(*plan.native_capture));
  if (plan.recovery_mode) out.push("recovery_mode", *plan.recovery_mode);
  out.push("permission_profile", json::text_or_null(plan.permission_profile));
  if (plan.target_scope) out.push("target_scope", display_target_scope(*plan.target_scope));
  out.push("platform", provider_platform_value());
  out.push("expires_at", plan.expires_at);
  if (plan.software_prefix) out.push("software_prefix", *plan.software_prefix);
  if (plan.expected_software_digest) out.push("expected_software_digest", *plan.expected_software_digest);
  if (plan.software_version) out.push("software_version", *plan.software_version);
  if (!plan.software_artifacts.empty()) {
    json::Array artifacts;
    for (const auto& artifact : plan.software_artifacts) artifacts.push_back(serialize_software_artifact(artifact));
    out.push("software_artifacts", std::move(artifacts));
  }
  if (!plan.end_state.empty()) {
    json::Array states;
    for (const auto& state : plan.end_state) states.push_back(serialize_end_state(state));
    out.push("end_state", std::move(states));
  }
  if (plan.instruction_path) out.push("instruction_path", *plan.instruction_path);
  if (plan.instruction_text) out.push("instruction_text", *plan.instruction_text);
  if (plan.instruction_observed_digest) out.push("instruction_observed_digest", *plan.instruction_observed_digest);
  if (plan.instruction_observed_present) out.push("instruction_observed_present", *plan.instruction_observed_present);
  out.push("effects", json::text_array(plan.effects));
  return out;
}

ProtocolResult<DigestText> digest_plan_object(const json::Value& plan) {
  return TOLO_TRY_PROTOCOL(domain_digest(domains::plan, plan));
}

ProtocolResult<DigestText> compute_plan_digest(const ProviderPlan& plan) {
  return digest_plan_object(serialize_plan_artifact(plan));
}

}  // namespace tolo
