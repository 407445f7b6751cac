#include "forward/readers/active_operation.hpp"

#include "forward/readers/operation_row.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/unicode.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

Result<std::optional<ActiveOperation>> load_active_operation(const RecordsDatabase& database) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  auto select = Statement::prepare(database.connection(),
                                   "SELECT id,phase,stage IS NOT NULL FROM operations WHERE active=1");
  if (!select) return std::unexpected(forward_error_from_sqlite(select.error()));
  auto found = select->step();
  if (!found) return std::unexpected(forward_error_from_sqlite(found.error()));
  if (!*found) return std::optional<ActiveOperation>();
  return std::optional<ActiveOperation>(
      ActiveOperation{select->column_bytes(0), select->column_bytes(1), select->column_int64(2) != 0});
}

std::string unfinished_operation_note(const ActiveOperation& operation, std::string_view why) {
  // Cancellation takes an operation only before it can have changed a file.
  const bool cancellable =
      operation.phase == kPhasePrepared || (operation.phase == kPhaseApplying && !operation.staged);
  return fmt::format("forward operation {} has not finished{}: applying its plan again finishes it{}",
                     lossy_utf8(operation.id),
                     why, cancellable ? ", or apply-operation --cancel with its plan cancels it, as it has made no "
                                        "change yet"
                                      : "");
}

}  // namespace tolo::forward
