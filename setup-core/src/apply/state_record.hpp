#pragma once
// Building the provider state after a successful change, and writing it at
// the end of a backup-path apply.

#include <optional>
#include <string>
#include <string_view>

#include "home/provider_state/provider_state.hpp"
#include "home/provider_state/state_building.hpp"
#include "home/provider_state/written_digests.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

// The approved plan an apply works under: the plan object, its digest and the
// target scope it was admitted for.
struct ApplyContext {
  const json::Value& plan;
  std::string plan_digest;
  std::optional<TargetScope> scope;
};

// A new record for the target after a change: identity facts of this build,
// the plan's release digest (when a string) and operation id, the scope's
// profile digest and namespaces, the caller's two digests, the setup facts,
// the identity `previous` (the current record the command read before the
// change, if any) carried, drift "clean" and no backup reference. Reads no
// record; writes nothing.
ProtocolResult<ProviderState> build_provider_state(const HarnessDescriptor& descriptor,
                                                   std::string_view target, const ApplyContext& context,
                                                   const std::string& target_precondition_digest,
                                                   const std::string& target_identity_digest,
                                                   const AppliedSetupFacts& facts, const ProviderState* previous);

// Builds the record, sets the backup slot captured before the change and
// writes the state file into the target, with the digest record of what
// each written file and owned value holds as written: `kept` for the written
// paths it names when the change wrote none of them itself (a file's bytes
// then may be the user's, never to be recorded as this provider's), else
// what each holds now, just written. `known`, when given, says what files
// hold as this apply has just written them: their digests are taken from
// there, and only a file whose owned keys are recorded is read again.
ProtocolResult<void> record_provider_state_after_apply(
    const HarnessDescriptor& descriptor, std::string_view target, const ApplyContext& context,
    const std::string& target_precondition_digest, const std::string& target_identity_digest,
    const std::string& backup_ref, const AppliedSetupFacts& facts, const ProviderState* previous,
    const WrittenDigestSet* kept = nullptr, const DigestedFiles* known = nullptr);

}  // namespace tolo
