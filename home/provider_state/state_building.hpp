#pragma once
// The setup facts a provider state records, and the native namespaces a
// scope owns.

#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/provider_state/provider_state.hpp"
#include "platform/errors.hpp"

namespace tolo {

// What the caller of an apply knows about the setup it wrote.
struct AppliedSetupFacts {
  std::vector<std::string> written_paths;
  std::vector<std::string> component_refs;
  std::optional<std::string> setup_stable_id;
  std::optional<std::string> setup_definition_digest;
  std::optional<std::string> setup_version;
  std::optional<std::string> setup_version_passport_digest;
  std::optional<std::string> bundle_format;
  std::optional<std::string> bundle_digest;
  std::optional<std::string> artifact_digest;
};

// The setup facts a provider state carries (every member above but the
// written paths), for a change that keeps them.
void take_setup_facts(AppliedSetupFacts& facts, const ProviderState& state);
// The reverse copy: the facts' setup members into a new provider state.
void give_setup_facts(ProviderState& state, const AppliedSetupFacts& facts);

// The native namespaces of a scope: those of the first scoped declaration of
// that scope, else the descriptor's global namespaces, in declaration order.
std::vector<std::string> scope_native_namespaces(const HarnessDescriptor& descriptor, std::optional<TargetScope> scope);

}  // namespace tolo
