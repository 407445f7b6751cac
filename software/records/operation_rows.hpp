#pragma once
// The rows of the software store's operations table: one per admitted or
// cancelled software operation, keyed by its identifier, with its digest,
// its intent and, once it ended, its outcome. At most one row is active. The
// active row, the pending test, loading a row under all its rules, ending
// the active row together with its step record, and inserting a row.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.hpp"
#include "software/records/operation_records.hpp"
#include "software/records/store_records.hpp"
#include "software/store/software_store.hpp"

namespace tolo {

// A loaded row: its digest, active flag, decoded intent and outcome.
struct SoftwareOperationRow {
  std::string digest;
  std::optional<std::int64_t> active;
  operation::Record intent;
  std::optional<Outcome> outcome;
};

// The active row's binding on an open store; none for a version-1 store or
// when no row is active.
Result<std::optional<operation::Binding>> active_software_operation(const SoftwareRecords& store);

// Succeeds when the prefix's active operation is exactly `expected` (none
// when `expected` is none; a prefix without a store has none).
Result<void> require_active_operation(int prefix, const std::optional<operation::Binding>& expected);

// True when the store holds any record but a receipt, or its active
// operation is not exactly `expected`.
Result<bool> store_has_pending_records(int prefix, const std::optional<operation::Binding>& expected);

// The row of `binding`, after every check of its digest, blob sizes,
// active/outcome combination, intent (decoded, valid, naming this binding)
// and outcome (decoded, pairing with the intent); none without a store or row.
Result<std::optional<SoftwareOperationRow>> load_software_operation(int prefix, const operation::Binding& binding);

// Ends the active row of `binding` with `outcome` and deletes its step record
// `record` (an installation or removal record of the intent's command), in
// one transaction that also requires no step record to remain.
Result<void> finish_software_operation(int prefix, const operation::Binding& binding,
                                       const std::optional<RecordRef>& record, const Outcome& outcome);

// Takes back the admission of the active row of `binding` when nothing of
// its operation is left: the row is deleted while it is still active and the
// store holds no step record at all, in one transaction. Gives whether it
// was; anything else leaves the store as it was.
Result<bool> withdraw_software_operation(int prefix, const operation::Binding& binding);

// The pending test inside the admission transaction: any record but a
// receipt, or any active row.
Result<bool> software_store_has_pending(const SoftwareRecords& store);

// Records an admitted operation as the active row, refused while anything
// is pending.
Result<void> insert_active_software_operation(int prefix, const operation::Record& record);

// Records an operation cancelled before admission, already ended.
Result<void> insert_finished_software_operation(int prefix, const operation::Record& record);

}  // namespace tolo

namespace tolo {

// Before a recorded step acts: `prefix_path` still leads to the held
// `prefix_fd` (check_path_leads_to), which still has the recorded identity, and the store's
// active operation is exactly `operation` (none when it names none).
Result<void> recheck_prefix_and_operation(std::string_view prefix_path, int prefix_fd, const Identity& root_identity,
                                          const std::optional<operation::Binding>& operation);

}  // namespace tolo
