#pragma once
// The protocol command `status`: what this provider knows about one target,
// read without changing anything and without taking a lock. Whether the
// target is managed and still has the identity the provider recorded, the
// recorded state, the context files that shadow the instruction file, the
// configuration journal, the backup pool and how each native backup
// compares with the home now, and the instruction region.

#include <optional>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/digest/digest.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Resolves the target and its pool, settles the scope (--target-scope
// "project" is refused: no profile is published for it; without the flag
// the scope the target is recorded under), measures the target digest over
// the recorded written paths, reads the journal beneath the control
// directory it holds for its life and builds the document.
ProtocolResult<json::Value> run_status(const HarnessDescriptor& descriptor, const request::Status& request);

// The status document for a resolved target: its members in their fixed
// order, preceded by the recorded provider state's 26 members when the state
// is current and its identity equals `target_digest`. `state` is the
// target's provider state as the command read it; the slots' holds are read
// beneath the pool it holds at `pool_fd` (-1: none stands).
ProtocolResult<json::Value> build_status_response(const HarnessDescriptor& descriptor,
                                                  const LoadedProviderState& state,
                                                  std::string_view canonical_target, std::string_view pool,
                                                  int pool_fd,
                                                  const DigestText& target_digest,
                                                  const std::optional<Journal>& journal,
                                                  std::optional<TargetScope> scope);

}  // namespace tolo
