#pragma once
// The rebuild of a damaged or lost written-fields record during recovery:
// why a record that reads as sound was lost after all, and the exchange
// that moves the damaged one aside and puts the record rebuilt for the
// provider state standing now (written_fields_rebuild.hpp) in its place.

#include <optional>
#include <string>

#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/apply/written_fields_rebuild.hpp"

namespace tolo {

// What replace_damaged_record did: the record it moved aside, the one it
// rebuilt, and why the record was lost, when it was.
struct ReplacedRecord {
  std::optional<SetAsideRecord> moved;  // none for a record proven lost, published where none stood
  RebuiltWrittenFields rebuilt;
  std::optional<std::string> lost;  // why, when it was lost
};

// A damaged written-fields record refuses every backup-path change, the
// restore that would bring a sound one back included; without it, every
// file the provider shares with the user would read as one it wrote whole.
// It is kept, moved aside, and the record rebuilt for the provider state
// standing now takes its place in the same step. Its kept entries are
// written before that when it keeps more (a crash before the exchange
// leaves the damaged record, and recovery to run again), and removed after
// it when it keeps nothing more. None when nothing stands there any more.
// The rebuild reads every source whole or nothing is changed: a failed
// call on the way is refused, naming it, with the damaged record left where
// it stands; so is a failed exchange, the kept entries then put back as
// they were.
// `why` is the reason the answer gives for the move; `records` holds the
// provider state as the command read it.
ProtocolResult<std::optional<ReplacedRecord>> replace_damaged_record(const HarnessDescriptor& descriptor,
                                                                     const PoolLocation& location, std::string why,
                                                                     const ForwardLedgerSource& forward_ledger,
                                                                     ProviderRecords& records);

// Why a written-fields record that is absent or holds no entry was lost,
// when the forward store's record of the operation that wrote the provider
// state names keys it owns: that operation left them in the record. None
// when nothing there proves it (a store proven damaged proves nothing); a
// failed call while reading the store is refused.
ProtocolResult<std::optional<std::string>> lost_by_forward_ledger(const HarnessDescriptor& descriptor,
                                                                  const PoolLocation& location,
                                                                  const ForwardLedgerSource& forward_ledger,
                                                                  ProviderRecords& records);

}  // namespace tolo
