#pragma once
// The change set of a forward operation that its store does not know yet:
// every file change it will make, each with the exact observation of the
// entry it replaces, and the Context by which a later run proves the
// recorded ownership and the provider state file unchanged. Every read goes
// through the store's held directories, re-verified first; nothing is
// written.

#include <optional>
#include <string>
#include <vector>

#include "forward/changes/forward_change.hpp"
#include "forward/records/context_records.hpp"
#include "forward/store/forward_store.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "provider-v3/src/bundle/validation.hpp"

namespace tolo::forward {

struct ForwardChangeSet {
  ForwardChanges changes;  // one per candidate path, in bytewise path order
  Context context;
};

// The bundle of an install or replace with the claim that named it; none
// for a remove.
struct ClaimedBundle {
  const BundleClaim& claim;
  const CheckedBundle& bundle;
};

// The candidates are the bundle's declared paths and the recorded written
// paths. Refusals: a ledger that does not parse or names a path not recorded
// as written, a candidate outside the owned surface, a declared whole file
// the ledger records as a contribution host (all stale mismatch), the
// refusals of forward_owned_file, a failed observation and a change list
// beyond admission's bounds (recovery_required). A declared contribution
// and a recorded one whose host still exists are refused as not carried by
// this build.
ProtocolResult<ForwardChangeSet> compute_forward_changes(const HarnessDescriptor& descriptor,
                                                         const ForwardStore& store,
                                                         const std::optional<ClaimedBundle>& bundle,
                                                         const std::vector<std::string>& recorded_written_paths,
                                                         std::optional<TargetScope> scope);

}  // namespace tolo::forward
