#include "home/provider_state/provider_state.hpp"

#include <array>
#include <fmt/format.h>

namespace tolo {

namespace {

constexpr std::array<std::string_view, 3> kDriftNames = {"clean", "local_drift", "unknown"};

}  // namespace

std::string_view display_drift_state(DriftState state) { return kDriftNames.at(static_cast<std::size_t>(state)); }

std::optional<DriftState> parse_drift_state(std::string_view text) {
  for (std::size_t i = 0; i < kDriftNames.size(); ++i)
    if (kDriftNames[i] == text) return static_cast<DriftState>(i);
  return std::nullopt;
}

json::Value encode_provider_state(const ProviderState& s) {
  json::Object o;
  o.push("state_schema", s.state_schema);
  o.push("protocol_version", s.protocol_version);
  o.push("provider_id", s.provider_id);
  o.push("provider_version", s.provider_version);
  o.push("provider_build_digest", s.provider_build_digest);
  o.push("provider_release_digest", json::text_or_null(s.provider_release_digest));
  o.push("harness_id", s.harness_id);
  o.push("canonical_target", s.canonical_target);
  o.push("target_identity_digest", s.target_identity_digest);
  o.push("setup_stable_id", json::text_or_null(s.setup_stable_id));
  o.push("setup_version", json::text_or_null(s.setup_version));
  o.push("setup_version_passport_digest", json::text_or_null(s.setup_version_passport_digest));
  o.push("setup_definition_digest", json::text_or_null(s.setup_definition_digest));
  o.push("component_refs", json::text_array(s.component_refs));
  o.push("bundle_format", json::text_or_null(s.bundle_format));
  o.push("bundle_digest", json::text_or_null(s.bundle_digest));
  o.push("artifact_digest", json::text_or_null(s.artifact_digest));
  o.push("projection_profile_digest", json::text_or_null(s.projection_profile_digest));
  o.push("provider_plan_digest", json::text_or_null(s.provider_plan_digest));
  o.push("operation_id", s.operation_id);
  o.push("target_precondition_digest", s.target_precondition_digest);
  o.push("native_ownership", json::text_array(s.native_ownership));
  o.push("written_paths", json::text_array(s.written_paths));
  o.push("backup_ref", json::text_or_null(s.backup_ref));
  o.push("previous_verified_identity", json::text_or_null(s.previous_verified_identity));
  o.push("drift_state", display_drift_state(s.drift_state));
  return o;
}

namespace {

constexpr json::Field kStateFields[] = {
    {"state_schema", true},
    {"protocol_version", true},
    {"provider_id", true},
    {"provider_version", true},
    {"provider_build_digest", true},
    {"provider_release_digest"},
    {"harness_id", true},
    {"canonical_target", true},
    {"target_identity_digest", true},
    {"setup_stable_id"},
    {"setup_version"},
    {"setup_version_passport_digest"},
    {"setup_definition_digest"},
    {"component_refs", true},
    {"bundle_format"},
    {"bundle_digest"},
    {"artifact_digest"},
    {"projection_profile_digest"},
    {"provider_plan_digest"},
    {"operation_id", true},
    {"target_precondition_digest", true},
    {"native_ownership", true},
    {"written_paths", true},
    {"backup_ref"},
    {"previous_verified_identity"},
    {"drift_state", true},
};

json::Decoded<std::string> text(const json::Value& v) { return json::decode_string(v); }
json::Decoded<std::optional<std::string>> optional_text(const json::Value& v) {
  return json::decode_nullable(v, json::decode_string);
}
json::Decoded<DriftState> drift(const json::Value& v) {
  auto name = json::decode_string(v);
  if (!name) return std::unexpected(std::move(name).error());
  if (auto parsed = parse_drift_state(*name)) return *parsed;
  return std::unexpected(json::DecodeError{
      fmt::format("unknown variant `{}`, expected one of `clean`, `local_drift`, `unknown`", *name), v.end});
}

}  // namespace

json::Decoded<ProviderState> decode_provider_state(const json::Value& value) {
  ProviderState s;
  // A required member given as null is as good as missing.
  auto fault = json::decode_record(
      value, {"ProviderState", kStateFields}, [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
        if (v.is_null() && kStateFields[field].required)
          return json::DecodeError{fmt::format("missing field `{}`", kStateFields[field].name), v.end};
        switch (field) {
          case 0: return json::store(s.state_schema, json::decode_u32(v));
          case 1: return json::store(s.protocol_version, json::decode_u32(v));
          case 2: return json::store(s.provider_id, text(v));
          case 3: return json::store(s.provider_version, text(v));
          case 4: return json::store(s.provider_build_digest, text(v));
          case 5: return json::store(s.provider_release_digest, optional_text(v));
          case 6: return json::store(s.harness_id, text(v));
          case 7: return json::store(s.canonical_target, text(v));
          case 8: return json::store(s.target_identity_digest, text(v));
          case 9: return json::store(s.setup_stable_id, optional_text(v));
          case 10: return json::store(s.setup_version, optional_text(v));
          case 11: return json::store(s.setup_version_passport_digest, optional_text(v));
          case 12: return json::store(s.setup_definition_digest, optional_text(v));
          case 13: return json::store(s.component_refs, json::decode_text_array(v));
          case 14: return json::store(s.bundle_format, optional_text(v));
          case 15: return json::store(s.bundle_digest, optional_text(v));
          case 16: return json::store(s.artifact_digest, optional_text(v));
          case 17: return json::store(s.projection_profile_digest, optional_text(v));
          case 18: return json::store(s.provider_plan_digest, optional_text(v));
          case 19: return json::store(s.operation_id, text(v));
          case 20: return json::store(s.target_precondition_digest, text(v));
          case 21: return json::store(s.native_ownership, json::decode_text_array(v));
          case 22: return json::store(s.written_paths, json::decode_text_array(v));
          case 23: return json::store(s.backup_ref, optional_text(v));
          case 24: return json::store(s.previous_verified_identity, optional_text(v));
          default: return json::store(s.drift_state, drift(v));
        }
      });
  if (fault) return std::unexpected(std::move(*fault));
  return s;
}

}  // namespace tolo
