/*
 * Converts ProviderState to and from JSON through one member table, and drift states to and from
 * their texts. Encoder and decoder share the table, so a struct field without a row there is
 * neither written nor read. The drift state is the one member with its own pair of conversion
 * functions, and both of them draw on a single array of names.
 */
#include "home/provider_state/provider_state.hpp"

#include <array>
#include <fmt/format.h>

#include "platform/json/record_table.hpp"

namespace tolo {

namespace {

// Indexed by the enumerator's value, so the order must follow DriftState: clean is 0, local_drift
// 1, unknown 2. A new enumerator needs its name at the matching position and a larger array size.
constexpr std::array<std::string_view, 3> kDriftNames = {"clean", "local_drift", "unknown"};

}  // namespace

// `at` throws std::out_of_range for a value that has no name, where plain indexing would read past
// the array.
std::string_view display_drift_state(DriftState state) { return kDriftNames.at(static_cast<std::size_t>(state)); }

// The position of the match is cast back to the enum: "local_drift" is found at 1 and gives
// DriftState::local_drift. Text that matches no name gives nullopt.
std::optional<DriftState> parse_drift_state(std::string_view text) {
  for (std::size_t i = 0; i < kDriftNames.size(); ++i)
    if (kDriftNames[i] == text) return static_cast<DriftState>(i);
  return std::nullopt;
}

namespace {

// Turns the nullopt of parse_drift_state into a decode error. The names in the message are spelled
// out by hand, so they have to be kept in step with kDriftNames.
json::Decoded<DriftState> decode_drift(const json::Value& v) {
  auto name = json::decode_string(v);
  if (!name) return std::unexpected(std::move(name).error());
  if (auto parsed = parse_drift_state(*name)) return *parsed;
  return std::unexpected(json::DecodeError{
      fmt::format("unknown variant `{}`, expected one of `clean`, `local_drift`, `unknown`", *name), v.end});
}

using PS = ProviderState;
// Rows without json::required are exactly the std::optional fields of the struct. Row order is the
// order of the encoded members, so a new field belongs at the same place in both.
constexpr json::RecordMember<PS> kStateMembers[] = {
    json::member<&PS::state_schema>("state_schema", json::required),
    json::member<&PS::protocol_version>("protocol_version", json::required),
    json::member<&PS::provider_id>("provider_id", json::required),
    json::member<&PS::provider_version>("provider_version", json::required),
    json::member<&PS::provider_build_digest>("provider_build_digest", json::required),
    json::member<&PS::provider_release_digest>("provider_release_digest"),
    json::member<&PS::harness_id>("harness_id", json::required),
    json::member<&PS::canonical_target>("canonical_target", json::required),
    json::member<&PS::target_identity_digest>("target_identity_digest", json::required),
    json::member<&PS::setup_stable_id>("setup_stable_id"),
    json::member<&PS::setup_version>("setup_version"),
    json::member<&PS::setup_version_passport_digest>("setup_version_passport_digest"),
    json::member<&PS::setup_definition_digest>("setup_definition_digest"),
    json::member<&PS::component_refs>("component_refs", json::required),
    json::member<&PS::bundle_format>("bundle_format"),
    json::member<&PS::bundle_digest>("bundle_digest"),
    json::member<&PS::artifact_digest>("artifact_digest"),
    json::member<&PS::projection_profile_digest>("projection_profile_digest"),
    json::member<&PS::provider_plan_digest>("provider_plan_digest"),
    json::member<&PS::operation_id>("operation_id", json::required),
    json::member<&PS::target_precondition_digest>("target_precondition_digest", json::required),
    json::member<&PS::native_ownership>("native_ownership", json::required),
    json::member<&PS::written_paths>("written_paths", json::required),
    json::member<&PS::backup_ref>("backup_ref"),
    json::member<&PS::previous_verified_identity>("previous_verified_identity"),
    json::member_with<&PS::drift_state, &display_drift_state, &decode_drift>("drift_state", json::required),
};
// A required member given as null is as good as missing.
constexpr json::RecordTable kState{kStateMembers, json::Lenient{.name = "ProviderState", .null_is_missing = true}};

}  // namespace

json::Value encode_provider_state(const ProviderState& state) { return json::encode_record(kState, state); }

json::Decoded<ProviderState> decode_provider_state(const json::Value& value) { return json::decode_record(kState, value); }

}  // namespace tolo
