#pragma once
// Building the provider state after a successful change, and writing it at
// the end of a backup-path apply.

#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "harness-runtime/src/facts/harness_descriptor.hpp"
#include "home/provider_state/provider_state.hpp"
#include "platform/json/value.hpp"
#include "storage/errors.hpp"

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

// The approved plan an apply works under: the plan object, its digest and the
// target scope it was admitted for.
struct ApplyContext {
  const json::Value& plan;
  std::string plan_digest;
  std::optional<TargetScope> scope;
};

// The native namespaces of a scope: those of the first scoped declaration of
// that scope, else the descriptor's global namespaces, in declaration order.
std::vector<std::string> scope_native_namespaces(const HarnessDescriptor& descriptor, std::optional<TargetScope> scope);

// A new record for the target after a change: identity facts of this build,
// the plan's release digest (when a string) and operation id, the scope's
// profile digest and namespaces, the caller's two digests, the setup facts,
// the identity the previous current record carried, drift "clean" and no
// backup reference. Reads the state file; writes nothing.
ProtocolResult<ProviderState> build_provider_state(const HarnessDescriptor& descriptor,
                                                   std::string_view target, const ApplyContext& context,
                                                   const std::string& target_precondition_digest,
                                                   const std::string& target_identity_digest,
                                                   const AppliedSetupFacts& facts);

// Builds the record, sets the backup slot captured before the change and
// writes the state file into the target.
ProtocolResult<void> record_provider_state_after_apply(
    const HarnessDescriptor& descriptor, std::string_view target, const ApplyContext& context,
    const std::string& target_precondition_digest, const std::string& target_identity_digest,
    const std::string& backup_ref, const AppliedSetupFacts& facts);

}  // namespace tolo
