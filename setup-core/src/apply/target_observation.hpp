#pragma once
// One observation of a target, shared by planning and by the re-check at
// apply: the provider state read once, the recorded written paths, the
// complete native capture a plan may bind, the paths the operation owns and
// their digest. Planning and apply measure through this one function, so
// the digest a plan binds is the digest apply recomputes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/native/native_capture.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "model/operation.hpp"
#include "platform/errors.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

struct TargetObservation {
  LoadedProviderState state;
  std::vector<std::string> recorded;      // the recorded written paths
  std::optional<NativeCapture> capture;   // set when the plan binds the complete native state
  std::vector<std::string> owned;         // what the digest covers
  DigestText expected_target_digest;
  DigestedFiles files;  // each regular file the digest read, and what it held
  WalkedLinks links;    // the links its walk met, for the link check under the same lock
};

// What the caller asks to be measured: the operation, its scope, the
// capture mode it names (if any), the backup pool and the slot a restore
// names.
struct ObservationRequest {
  Operation operation = Operation::install;
  std::optional<TargetScope> scope;
  std::optional<std::string_view> capture_mode;
  std::string_view pool;
  std::optional<std::string_view> restore_ref;
};

// The provider state `records` read for the command (its refusals as
// read_provider_state's, but a link in the state file's place is
// linked_record_error, which names the recovery that moves it aside).
ProtocolResult<LoadedProviderState> read_target_state(const HarnessDescriptor& descriptor,
                                                      const ResolvedTarget& target, ProviderRecords& records);

// Measures the target with `state` as the command read it: the recorded
// paths (refusing a state of another schema), the capture mode's check, the
// owned paths (the recorded ones when a capture binds the plan) and their
// digest, the identity exclusions left out.
ProtocolResult<TargetObservation> observe_target(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                 LoadedProviderState state, const ObservationRequest& request);

}  // namespace tolo
