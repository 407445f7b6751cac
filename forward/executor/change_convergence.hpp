#pragma once
// Driving every recorded change of an operation to its after-image, and
// proving afterwards that each entry holds it. A run stopped anywhere and run
// again converges the same changes: each step accepts an entry already in
// its desired state.

#include <vector>

#include "forward/changes/forward_change.hpp"
#include "forward/readers/recorded_changes.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"

namespace tolo::forward {

// The operation's row must be applying or finishing; it is staged when it
// is not yet, and the recorded changes converge together through the
// transaction directory (proved still the staged one before each step),
// each staging under its sequence in decimal, and are verified
// (converge_recorded_entries). Only the payloads of entries not yet
// converged are read. Gives the number of recorded changes, all of them
// converged now. Any surprise is the forward catch-all.
//
// `proved`: how many of the first changes this same run has converged and
// verified already (a run that has just converged the admitted changes and
// then appended the ledger and the state file); those are left to the
// verification that completion makes of every change. `admitted`: the
// changes as this same run has just recorded them, whose images are then
// taken from there rather than read back (see converge_recorded_entries).
Result<std::size_t> converge_forward_operation(const ForwardStore& store, const ForwardRequest& request,
                                               std::size_t proved = 0, const ForwardChanges* admitted = nullptr);

// Every recorded entry holds its after-image (digest, length and mode), or
// is absent for a removal, under the parent directories recorded before it.
Result<void> verify_changes_applied(const ForwardStore& store, const std::vector<RecordedChange>& changes);

}  // namespace tolo::forward
