/*
 * Supplies plan tests with input that is valid until a test changes it: drafts, bundle archives
 * and provider state files. Drafts and state share the same provider id, version and build digest,
 * so a change to one of these belongs in both functions. Bundles go through the manifest, seal and
 * claim steps of the bundle fixture.
 */
#include "provider-v3/support/plan_fixture.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

#include "model/harness_descriptor.hpp"
#include "home/provider_state/state_file.hpp"
#include "provider-v3/src/info/projection_profile.hpp"

namespace tolo::test {

PlanDraft valid_draft(Operation operation) {
  PlanDraft d;
  d.operation = operation;
  d.effects = {"do the thing"};
  d.provider_id = "tolo-setup-system";
  d.provider_version = "0.0.94";
  d.provider_build_digest = kDigestA;
  d.provider_release_digest = kDigestB;
  d.operation_id = "op-1";
  d.canonical_target = "/t";
  d.expected_target_digest = kDigestA;
  d.projection_profile_digest = kDigestB;
  d.expires_at = "2030-01-01T00:00:00.000Z";
  // Each group fills the members its kind of operation needs on top of the common ones; the
  // remaining operations take the common draft as it is.
  switch (operation) {
    case Operation::restore:
      d.backup_ref = "slot-000000000001";
      d.restore_target_digest = kDigestA;
      break;
    case Operation::software_install:
    case Operation::software_update:
    case Operation::software_remove:
      d.software_prefix = "/p";
      d.software_version = "1.2.3";
      d.expected_software_digest = kDigestA;
      break;
    case Operation::patch_instruction_region:
    case Operation::detach_instruction_region:
      d.instruction_path = "AGENTS.md";
      d.instruction_text = "text";
      d.instruction_observed_digest = kDigestA;
      d.instruction_observed_present = true;
      break;
    default: break;
  }
  return d;
}

BundleClaim write_bundle(const Scratch& dir, const Files& files, const std::string& scope,
                         const std::function<void(json::Object&)>& bend) {
  // Counts across all calls in the process, whatever the directory: bundle-1.zip, then
  // bundle-2.zip, so a later bundle does not overwrite an earlier one.
  static int count = 0;
  // Just "user_root" selects a scope here; any other string asks for the profile without one.
  const auto profile = select_projection_profile(
      product_descriptor(), scope == "user_root" ? std::optional(TargetScope::user_root) : std::nullopt);
  json::Object manifest = make_manifest(*profile, files, scope, "skill");
  // Runs before sealing, so the bundle digest matches the altered manifest. File digests were
  // computed earlier and are not refreshed.
  if (bend) bend(manifest);
  return write_and_claim(dir.at("bundle-" + std::to_string(++count) + ".zip"), seal_bundle(manifest, files));
}

void write_state(const std::string& target, std::vector<std::string> native_ownership,
                 std::vector<std::string> written_paths) {
  ProviderState state;
  state.provider_id = "tolo-setup-system";
  state.provider_version = "0.0.94";
  state.provider_build_digest = kDigestA;
  state.harness_id = "tolo";
  state.canonical_target = target;
  state.target_identity_digest = kDigestA;
  state.operation_id = "op-0";
  state.target_precondition_digest = kDigestA;
  state.native_ownership = std::move(native_ownership);
  state.written_paths = std::move(written_paths);
  auto written = write_provider_state(product_descriptor(), state, target);
  // Throwing ends the test with the error's own text, since a helper returning void has no result
  // to hand back.
  if (!written) throw std::runtime_error(written.error().display());
}

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.push_back(member.key);
  return keys;
}

}  // namespace tolo::test
