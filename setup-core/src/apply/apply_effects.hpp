#pragma once
// The effects of the backup-path apply, one per kind of admitted plan, run
// after the capture and the journal. Each gives the written paths the new
// provider state records; a failure part-way leaves the journal prepared for
// recovery.

#include <optional>
#include <string>
#include <vector>

#include "backups/backup_pool.hpp"
#include "backups/slot_record.hpp"
#include "model/harness_descriptor.hpp"
#include "home/provider_state/provider_state.hpp"
#include "home/provider_state/state_building.hpp"
#include "provider-v3/src/plan/admitted_plan.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

// The slot a restore reads from, chosen and proved before the capture.
struct RestoreSource {
  SlotRecord record;
  std::string payload;
};

// What an effect reads besides its kind.
struct EffectInputs {
  const ResolvedTarget& target;
  std::optional<TargetScope> scope;
  // The written paths the provider state recorded before the change.
  const std::vector<std::string>& recorded_written_paths;
  // The provider state before the change, when it was current.
  const std::optional<ProviderState>& previous_state;
  // Set exactly for a restore.
  const std::optional<RestoreSource>& restore_source;
};

// What an effect leaves for the provider state and for the target identity
// digest measured after it.
struct EffectWrites {
  // The written paths the new provider state records.
  std::vector<std::string> written_paths;
  // Set when each of them is a file the effect has just put there: what it
  // holds, in the same order.
  std::optional<std::vector<WrittenFile>> files;
  // The effect wrote nothing in the target.
  bool target_untouched = false;
  // The effect wrote each written path itself, whole: only then is what
  // they hold now what this provider wrote there.
  bool wrote_written_paths = false;
  // Files a remove or restore left as they are, since nothing proves what
  // the provider owns in them (the written-fields record enters them as
  // unproven), in recorded order.
  std::vector<std::string> left_in_place;
};

// Performs the effect of `kind`, updates `facts` where the kind decides the
// setup facts (a backup keeps the recorded ones, a restore takes the slot's),
// and gives the resulting written paths.
ProtocolResult<EffectWrites> perform_apply_effect(const HarnessDescriptor& descriptor, const EffectInputs& inputs,
                                                  const ApplyKind& kind, AppliedSetupFacts& facts);

// The instruction file must still be what the plan observed: present or not
// (links followed) and with the same content digest. Else stale "the
// instruction surface changed after the plan; no effect was made"; a read
// failure other than absence is provider_unavailable "cannot re-read
// instruction surface {}: {}". Gives the bytes read (empty when absent).
ProtocolResult<std::string> check_instruction_surface(const ResolvedTarget& target,
                                                      const apply_kind::InstructionRegion& region);

}  // namespace tolo
