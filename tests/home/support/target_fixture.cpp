/*
 * Builds a provider state from fixed values plus the caller's target and written paths, stores it
 * in a scratch target, and reads the recorded paths back. Writing and reading both go through the
 * provider's own functions and product descriptor, and a failure in either becomes an exception.
 */
#include "home/support/target_fixture.hpp"

#include <stdexcept>

#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "storage/digest/digest.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo::test {

ProviderState managed_state(const std::string& canonical_target, std::vector<std::string> written_paths) {
  // The prefix plus 64 hex digits has the length of a SHA-256 digest; three fields share this
  // placeholder, computed from no content.
  const std::string digest = "sha256:" + std::string(64, '0');
  ProviderState s;
  s.provider_id = "tolo-setup-system";
  s.provider_version = "0.0.94";
  s.provider_build_digest = digest;
  s.harness_id = "tolo";
  s.canonical_target = canonical_target;
  s.target_identity_digest = digest;
  s.setup_stable_id = "baseline";
  s.operation_id = "op-1";
  s.target_precondition_digest = digest;
  s.native_ownership = {"AGENTS.md", "SYSTEM.md", "APPEND_SYSTEM.md", "settings.json",
                        "skills",    "extensions", "prompts",         "themes"};
  s.written_paths = std::move(written_paths);
  return s;
}

void write_state_file(const Scratch& target, const ProviderState& state) {
  if (!write_provider_state(product_descriptor(), state, target.path()))
    throw std::runtime_error("cannot write the state file");
}

std::vector<std::string> recorded_in(const Scratch& target) {
  auto paths = load_recorded_written_paths(product_descriptor(), target.path(), std::nullopt);
  if (!paths) throw std::runtime_error("cannot read the recorded written paths");
  // Dereferencing names the wrapped vector, not a local, so without the move it would be copied.
  return std::move(*paths);
}

}  // namespace tolo::test
