#pragma once
// Finishing a forward operation once every recorded change holds its
// after-image, in two transactions. Finishing fixes the answer and appends
// the new written-fields ledger and the new provider state file as two more
// changes, which the executor then converges like any other; completion
// drops the change rows, marks the row completed with the ledger the
// operation left as all it keeps of its context, and retires the
// transaction directory and the journal.

#include <set>
#include <string>
#include <string_view>

#include "forward/changes/forward_change.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "home/provider_state/provider_state.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"

namespace tolo::forward {

// Computes the target identity digest over the applied written paths, the
// new provider state (compact, mode 0600) over `previous` (the current
// record the run read, if any), the ledger (compact, path -> keys, mode
// 0600), the digest record naming that state's bytes (compact, mode 0600,
// before the state, observed as it stands now) and the ApplyResult, and
// moves the applying row to finishing with them. A context that does not
// decode or a ledger that cannot be encoded is refused stale (the mismatch
// refusal); the rest is converted.
ProtocolResult<void> complete_forward_configuration(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                                    const ForwardRequest& request, const json::Value& context,
                                                    const json::Value& plan, const ProviderState* previous);

// The row must be applying with every recorded change in place, and each
// appended file must be a path of its own still standing as observed at
// admission; then count_and_finish_changes.
Result<void> advance_operation_to_finishing(const ForwardStore& store, const ForwardRequest& request,
                                            const ForwardChanges& appended, const json::Value& outcome);

// One immediate transaction: the appended changes recorded after the n
// admitted ones, the phase set to finishing and the outcome stored.
Result<void> count_and_finish_changes(const RecordsDatabase& database, std::string_view operation_id,
                                      const ForwardChanges& appended, const json::Value& outcome);

// The row must be finishing with every change (the appended ones included)
// in place and an empty transaction directory; then mark_operation_completed
// and retirement. Gives the stored outcome. The row keeps the hosts the
// operation made where no file stood, with those its context carries on
// from the row it started from; `planned_absent` names the hosts whose
// contribution was planned against no file, which the operation, resumed
// after recovery kept its journal, found already holding exactly what it
// writes: it made those too.
Result<json::Value> complete_forward_operation(const ForwardStore& store, const ForwardRequest& request,
                                               const std::set<std::string, std::less<>>& planned_absent = {});

// One immediate transaction: the change rows deleted, the row completed,
// inactive and its context replaced by `kept_context` (what a completed row
// keeps: the ledger the operation left, or "{}") with its "sequence", one
// past both how many rows completed before it and the furthest place any of
// them keeps, read in that transaction.
Result<void> mark_operation_completed(const RecordsDatabase& database, std::string_view operation_id,
                                      const json::Value& kept_context);

}  // namespace tolo::forward
