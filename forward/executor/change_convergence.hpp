#pragma once
// Driving every recorded change of an operation to its after-image, and
// proving afterwards that each entry holds it. A run stopped anywhere and run
// again converges the same changes: each step accepts an entry already in
// its desired state.

#include <vector>

#include "forward/readers/recorded_changes.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"

namespace tolo::forward {

// The operation's row must be applying or finishing; it is staged when it
// is not yet, and each recorded change converges in sequence order through
// the transaction directory (proved still the staged one before each
// change), staging under its position in decimal. Then every change is
// verified. Any surprise is the forward catch-all.
Result<void> converge_forward_operation(const ForwardStore& store, const ForwardRequest& request);

// Every recorded entry holds its after-image (digest, length and mode), or
// is absent for a removal, under the parent directories recorded before it.
Result<void> verify_changes_applied(const ForwardStore& store, const std::vector<ChangeRecord>& changes);

}  // namespace tolo::forward
