#pragma once
// The provider's own record in a target: which provider and build wrote it,
// against which target identity, with which setup and bundle, under which
// operation, which namespaces the provider owns there, which paths it wrote,
// the backup captured before the change and the drift state. The file is
// "OLVENT-TOLO-PROVIDER.json" at the target root (the descriptor's
// `state_file`); this header holds the record and its JSON form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"

namespace tolo {

// The only record schema this build writes and decodes.
inline constexpr std::uint32_t kProviderStateSchema = 4;

enum class DriftState : std::uint8_t { clean, local_drift, unknown };

std::string_view display_drift_state(DriftState state);
// Exact texts only: "clean", "local_drift", "unknown".
std::optional<DriftState> parse_drift_state(std::string_view text);

// The 26 members in declaration order (the order the encoder builds them).
struct ProviderState {
  std::uint32_t state_schema = kProviderStateSchema;
  std::uint32_t protocol_version = 3;
  std::string provider_id;
  std::string provider_version;
  std::string provider_build_digest;
  std::optional<std::string> provider_release_digest;
  std::string harness_id;
  std::string canonical_target;
  std::string target_identity_digest;
  std::optional<std::string> setup_stable_id;
  std::optional<std::string> setup_version;
  std::optional<std::string> setup_version_passport_digest;
  std::optional<std::string> setup_definition_digest;
  std::vector<std::string> component_refs;
  std::optional<std::string> bundle_format;
  std::optional<std::string> bundle_digest;
  std::optional<std::string> artifact_digest;
  std::optional<std::string> projection_profile_digest;
  std::optional<std::string> provider_plan_digest;
  std::string operation_id;
  std::string target_precondition_digest;
  std::vector<std::string> native_ownership;
  std::vector<std::string> written_paths;
  std::optional<std::string> backup_ref;
  std::optional<std::string> previous_verified_identity;
  DriftState drift_state = DriftState::clean;

  bool operator==(const ProviderState&) const = default;
};

// The record as a JSON object: all 26 members in declaration order, none
// written as null. Also how a backup slot record embeds it.
json::Value encode_provider_state(const ProviderState& state);

// Decodes a record by exact member names, ignoring other members. Required
// members must be present and not null; optional ones may be missing or null;
// texts take strings only; the two schema numbers take integers
// 0..4294967295; the lists take arrays of strings; the drift state takes its
// three texts. Paths are not checked here.
json::Decoded<ProviderState> decode_provider_state(const json::Value& value);

}  // namespace tolo
