#pragma once
// Preparing an admitted operation: its row read back and checked against the
// request, every recorded entry proved to be still as admission saw it, the
// transaction staged (directory, stage, published journal), and the answer
// that it is prepared. Repeatable: a second run finds each step done and
// answers the same. Nothing is rolled back on a refusal, so that the same
// request resumes.

#include "forward/request/bound_plan_check.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"

namespace tolo::forward {

// {"state":"prepared","operation_id","operation","plan_digest",
// "expected_target_digest","configuration_changed":false}.
json::Value prepared_answer(const ForwardRequest& request);

// The row must exist in phase prepared; with `prove_entries`, every
// recorded entry still in its before-state; the transaction directory must
// be empty once staged. Refusals are the forward catch-all. A cancellation
// proves no entry: a prepared operation has changed none.
Result<json::Value> prepare_forward_configuration(const ForwardStore& store, const ForwardRequest& request,
                                                  bool prove_entries = true);

// Prepares again and moves the staged, active, prepared row to applying in
// one statement whose conditions carry every precondition.
Result<void> advance_prepared_to_applying(const ForwardStore& store, const ForwardRequest& request);

}  // namespace tolo::forward
