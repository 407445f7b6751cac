/*
 * Loads the operation row, stages its transaction directory, sets aside the changes already proved
 * and hands the rest to the recorded-entry convergence; the separate verifier only observes the
 * target and compares it with the recorded after-images.
 */
#include "forward/executor/change_convergence.hpp"

#include "forward/readers/operation_row.hpp"
#include "forward/staging/convergence.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "storage/fs/plain_directory.hpp"

namespace tolo::forward {

Result<std::size_t> converge_forward_operation(const ForwardStore& store, const ForwardRequest& request,
                                               std::size_t proved, const ForwardChanges* admitted) {
  const std::optional<OperationRow> row = TOLO_TRY(load_operation_row(store.database(), request));
  if (!row || (row->phase != kPhaseApplying && row->phase != kPhaseFinishing)) return configuration_changed();
  const UniqueFd transaction = TOLO_TRY(stage_forward_transaction(store, *row));
  // Taken from the open descriptor, not by path, so it identifies the very directory staged above.
  const Identity staged = TOLO_TRY(stat_open_descriptor(transaction.get()));
  std::vector<RecordedChange> changes = TOLO_TRY(load_recorded_metadata(store.database(), request.operation_id));
  const std::size_t count = changes.size();
  // Must precede the erase, which would run past the end if proved exceeded count; admitted is
  // matched against the full list, not the remainder.
  if (proved > count || (admitted && admitted->size() != count)) return configuration_changed();
  // With five changes and proved at 3, the last two converge, yet 5 is returned.
  changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(proved));
  if (!changes.empty())
    TOLO_TRY_VOID(
        converge_recorded_entries(store, request.operation_id, transaction.get(), staged, changes, admitted));
  return count;
}

Result<void> verify_changes_applied(const ForwardStore& store, const std::vector<RecordedChange>& changes) {
  for (const RecordedChange& change : changes) {
    TOLO_TRY_VOID(recheck_held_directory(store));
    const Observation now = TOLO_TRY(store.target_entries().observe(change.path));
    // Parents are compared too, so a matching file under changed directories still fails.
    TOLO_TRY_VOID(check_recorded_parents(change.before, now.parents));
    if (!stamp_matches_after(now.file, change.after)) return configuration_changed();
  }
  return {};
}

}  // namespace tolo::forward
