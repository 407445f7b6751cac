/*
 * Stages an admitted operation and, as a separate step, moves its row from prepared to applying.
 * advance_prepared_to_applying runs the whole preparation first, so the entries are proved and the
 * transaction staged before the phase changes. A missing row, a wrong phase and a lost update all
 * end in the same configuration_changed refusal.
 */
#include "forward/preparation/preparation.hpp"

#include "forward/admission/operation_state.hpp"
#include "forward/readers/operation_row.hpp"
#include "forward/readers/recorded_changes.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

json::Value prepared_answer(const ForwardRequest& request) { return operation_answer("prepared", request); }

Result<json::Value> prepare_forward_configuration(const ForwardStore& store, const ForwardRequest& request,
                                                  bool prove_entries) {
  const std::optional<OperationRow> row = TOLO_TRY(load_operation_row(store.database(), request));
  if (!row || row->phase != kPhasePrepared) return configuration_changed();
  if (prove_entries) TOLO_TRY_VOID(compare_recorded_changes(store, request.operation_id));
  const UniqueFd transaction = TOLO_TRY(stage_forward_transaction(store, *row));
  // Anything already in the transaction directory would mean that work beyond staging has begun,
  // which a prepared operation must not show.
  TOLO_TRY_VOID(require_empty_transaction(transaction.get()));
  TOLO_TRY_VOID(recheck_held_directory(store));
  return prepared_answer(request);
}

Result<void> advance_prepared_to_applying(const ForwardStore& store, const ForwardRequest& request) {
  TOLO_TRY_VOID(prepare_forward_configuration(store, request));
  TOLO_TRY_VOID(begin_records_session(store.database().lock()));
  auto update = Statement::prepare(
      store.connection(),
      "UPDATE operations SET phase='applying' WHERE id=?1 AND phase='prepared' AND stage IS NOT NULL AND active=1");
  if (!update) return std::unexpected(forward_error_from_sqlite(update.error()));
  if (auto bound = update->bind_text(1, request.operation_id); !bound)
    return std::unexpected(forward_error_from_sqlite(bound.error()));
  if (auto ran = update->run(); !ran) return std::unexpected(forward_error_from_sqlite(ran.error()));
  // The update must hit exactly one row. If the row has already moved to applying, the WHERE
  // clause matches nothing, the count is 0 and the call refuses instead of reporting an advance it
  // did not make.
  if (sqlite3_changes(store.connection()) != 1) return configuration_changed();
  return {};
}

}  // namespace tolo::forward
