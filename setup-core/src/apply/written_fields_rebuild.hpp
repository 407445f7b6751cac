#pragma once
// What recovery puts in the place of a written-fields record it found
// damaged. Without the record every file the provider contributed keys to
// would read as one it wrote whole, and a remove or restore would take the
// user's bytes with it; so the record is rebuilt, for the written paths of
// the provider state standing now, from what still knows the ownership.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backups/pool_location.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The record the forward store kept for the completed forward operation
// that wrote `state`, when there is one; its engine stands above this one,
// so recovery is handed a way to ask it.
struct ForwardLedger {
  std::string operation_id;
  WrittenFields record;
};
// What the forward store tells: the ledger, or none (no store, no such
// row), or, for a store proven damaged, why (naming its path), so that it is
// left out and named. A call that failed while it was read is the error.
struct ForwardLedgerReading {
  std::optional<ForwardLedger> ledger;
  std::optional<std::string> damaged;
};
using ForwardLedgerSource =
    std::function<ProtocolResult<ForwardLedgerReading>(const ResolvedTarget& target, const LoadedProviderState& state)>;

struct RebuiltWrittenFields {
  WrittenFields record;
  // What proved something, as an answer names it, in the order used.
  std::vector<std::string> sources;
  // The paths entered as unproven, in path order.
  std::vector<std::string> unproven;
  // The sources left out as proven damaged or absent, each saying why.
  std::vector<std::string> left_out;
};

// The record rebuilt for the provider state `state`, from, in this order:
//  - the forward store's record of the operation that wrote the state: it
//    names every file that operation contributed keys to, so any other of
//    its written paths was written whole;
//  - the newest backup slot that kept the written-fields record from before
//    its change along with the provider state then standing, when that
//    state is the one standing now: the record then, which is the record of
//    this state;
//  - the catalog setup the state names, when the state was written from it
//    (no bundle, and the setup's definition digest): which of its declared
//    files take merged keys, and which;
//  - the kept entries beside the record ("written-fields-kept.json"), for
//    what they keep beyond the keys: whole when they were written with a
//    record of the same keys, else only which files were the user's before
//    the provider first wrote into them (such a file is never the provider's
//    to delete, so if nothing else gives its keys, it is not proven whole).
// A path takes its keys from the first of the first three that names it; a
// path one of them covers without naming it was written whole. A written
// path whose name lets a ledger own keys of it (JSON by extension, or a
// contribution format) that nothing proves either way is entered unproven.
// Nothing is written. Every source is read whole or the rebuild is refused:
// a call that fails while any of them is read (the catalog unpacked or its
// declared files, the pool's listing or a slot's record, the kept entries)
// is the error, naming its path and the system's error, since the record
// built without that source could name a file of the user's as written
// whole. A slot whose record is proven damaged, and the setup the state
// names when the catalog no longer holds it, are left out and named, as is
// the forward store `forward` says is damaged.
ProtocolResult<RebuiltWrittenFields> rebuild_written_fields(const HarnessDescriptor& descriptor,
                                                           const PoolLocation& location,
                                                           const LoadedProviderState& state,
                                                           const ForwardLedgerReading& forward);

}  // namespace tolo
