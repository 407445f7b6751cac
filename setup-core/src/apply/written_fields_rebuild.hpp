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
// so recovery is handed a way to ask it. A store that cannot be read gives
// none.
struct ForwardLedger {
  std::string operation_id;
  WrittenFields record;
};
using ForwardLedgerSource =
    std::function<std::optional<ForwardLedger>(const ResolvedTarget& target, const LoadedProviderState& state)>;

struct RebuiltWrittenFields {
  WrittenFields record;
  // What proved something, as an answer names it, in the order used.
  std::vector<std::string> sources;
  // The paths entered as unproven, in path order.
  std::vector<std::string> unproven;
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
// Nothing is written. A catalog, slot or kept file that cannot be read
// proves nothing; only the slot listing's own failure is answered.
ProtocolResult<RebuiltWrittenFields> rebuild_written_fields(const HarnessDescriptor& descriptor,
                                                           const PoolLocation& location,
                                                           const LoadedProviderState& state,
                                                           const std::optional<ForwardLedger>& forward);

}  // namespace tolo
