#pragma once
// Whose the provider state and written-fields ledger of a target are, for
// a forward plan: refused when the ownership they record is ambiguous, and,
// with the state file lost, what the forward records still prove of the
// operation that wrote it. Planning, the forward run and status all ask.

#include <optional>

#include "forward/readers/completed_ledger.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "storage/fs/target.hpp"
#include "storage/records/records_database.hpp"

namespace tolo::forward {

// With the provider state file absent beside a written-fields record that
// names no keys, whether nothing proves what that state named: a forward
// install that wrote only whole files leaves that very record, as the
// remove that took them out does, and no completed row in the forward
// records (`store`, else the target's opened to read; none where it has
// none) tells which completed last. A failed read is its error.
ProtocolResult<bool> whole_files_unproven(const HarnessDescriptor& descriptor, const LoadedProviderState& state,
                                          const ResolvedTarget& target, const RecordsDatabase* store = nullptr);

// Refuses stale (the mismatch refusal) when the ownership recorded in the
// target's provider state (as the command read it) and written-fields
// ledger is ambiguous. A damaged written-fields record is refused naming it
// and recover-operation (as damaged_written_fields_refusal words it); a
// failed read of the record is its error. With the provider state file
// absent while the forward store (`store`, else the target's opened to read)
// keeps a completed install or replace of the very ledger the record holds,
// the state is proven lost: a plan with the bundle that operation applied
// (`claim`; any bundle where its row keeps none) goes on, taking back only
// what still holds what that bundle puts there, and the writer is given
// back; any other is refused, the mismatch going on with "; {state file} is
// missing, and the forward records show ..." and the road
// (lost_state_road): that install planned again, then a forward remove.
// Where nothing proves it lost while the record still names keys, a plan
// with a bundle goes on, taking back only what holds exactly what that
// bundle puts there, and no writer is given back; any other is refused, the
// mismatch going on with "; {state file} is missing, and written-fields.json
// still names keys this provider owns in {first path}, ..." and the same
// road with the bundle's values as the caller's placeholders.
ProtocolResult<std::optional<LostStateWriter>> require_unambiguous_ownership(const HarnessDescriptor& descriptor,
                                                                             const LoadedProviderState& state,
                                                                             const ResolvedTarget& target,
                                                                             const BundleClaim* claim,
                                                                             const RecordsDatabase* store = nullptr);

}  // namespace tolo::forward
