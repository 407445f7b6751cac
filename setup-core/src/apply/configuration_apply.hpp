#pragma once
// The backup-path apply: the one place where a configuration plan without a
// recovery_mode member changes a target. apply-operation hands it a plan
// that admission accepted; the maintenance change transaction hands it one
// built in memory. Under the target lock it measures the target again,
// captures a backup slot, publishes the journal, performs the plan's effect,
// records the new provider state, then commits and clears the journal.

#include <map>
#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "provider-v3/src/plan/admitted_plan.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"

namespace tolo {

// Applies `plan` to the target named by `target` (the --target text) and
// gives the ApplyResult object: "state" "verified", "operation",
// "plan_digest", "expected_target_digest", "target_identity_digest",
// "backup_ref", "setup_id", in this order, then "left_in_place" when a
// remove or restore left files as they are because nothing proves what the
// provider owns in them (their paths).
//
// Every refusal before the capture leaves the target's content as it was
// (stale "the target changed after the lock was taken; no effect was made",
// the native-capture refusals, the recovery guard, ...). A failure after the
// journal is published (an effect, the provider state, a commit or a flush
// that cannot be made durable) is undone from the slot through recovery's
// code before it is answered, with the failure's own reason and a note that
// the change was undone; only when that undo fails too does the journal
// stay, and the answer is recovery_required. A journal that cannot be
// cleared after a durable commit is left committed for recovery to confirm,
// and the answer is recovery_required too: no change whose durability is
// not established is answered "verified". A restore source this apply held
// and cannot release refuses too (provider_unavailable "cannot release {}"
// with what stands and "release --backup {} --target {}"), although the
// change, or its undo, stands and the journal is cleared. The target lock is
// held for the whole run and released on every path. `forward` is the
// forward engine's word on the target: the guard's note on its leftovers,
// and its refusal while it holds an operation that has not finished, asked
// under the lock.
//
// `left_slots`, when given, gets the target's canonical path and, for each
// file left in place, the newest completed slot that holds it from before
// the provider wrote into it (the restore that takes the provider's keys
// out), looked up in the pool this apply holds; a file no slot holds has no
// entry.
struct LeftInPlaceSlots {
  std::string canonical_target;
  std::map<std::string, std::string> slots;
};
ProtocolResult<json::Value> apply_configuration_plan(const HarnessDescriptor& descriptor, const AdmittedPlan& plan,
                                                     const ForwardEngineView& forward,
                                                     LeftInPlaceSlots* left_slots = nullptr);

}  // namespace tolo
