/*
 * Finds the operation a store still has active and words how to get past it. load_active_operation
 * reads the row, and the other functions build on one another: the way out goes into the note, and
 * the note into the error that refuses a second operation. The phase, the stage flag and the
 * control directory together decide whether cancelling is offered beside applying again.
 */
#include "forward/readers/active_operation.hpp"

#include "forward/readers/operation_row.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/fs/confined.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

Result<std::optional<ActiveOperation>> load_active_operation(const RecordsDatabase& database) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  auto select = Statement::prepare(database.connection(),
                                   "SELECT id,phase,stage IS NOT NULL,admission FROM operations WHERE active=1");
  if (!select) return std::unexpected(forward_error_from_sqlite(select.error()));
  auto found = select->step();
  if (!found) return std::unexpected(forward_error_from_sqlite(found.error()));
  // No active row is a normal answer, given as an empty optional, so callers can tell an idle
  // store from a failed read.
  if (!*found) return std::optional<ActiveOperation>();
  ActiveOperation active{select->column_bytes(0), select->column_bytes(1), select->column_int64(2) != 0, {}};
  // The kind only names the operation; a row whose admission does not
  // decode is refused by the run that reads it whole.
  if (auto admission = admission_from_json(select->column_bytes(3))) active.operation = std::move(admission->operation);
  if (auto finished = select->finish(); !finished) return std::unexpected(forward_error_from_sqlite(finished.error()));
  return std::optional<ActiveOperation>(std::move(active));
}

namespace {

// Cancellation takes an operation only before it can have changed a file,
// and an applying one only while nothing of a stage stands.
bool cancellation_takes(const ActiveOperation& operation, int control) {
  if (operation.phase == kPhasePrepared) return true;
  // An applying row that has its stage recorded is never offered cancellation, whatever the
  // directory holds.
  if (operation.phase != kPhaseApplying || operation.staged) return false;
  for (std::string_view name : {kJournalName, kTransactionDirectory}) {
    auto stands = entry_stands_at(control, name);
    // A failed lookup counts like an entry that stands: cancelling is offered only when both names
    // are known to be absent.
    if (!stands || *stands) return false;
  }
  return true;
}

}  // namespace

std::string unfinished_operation_way_out(const ActiveOperation& operation, int control) {
  return fmt::format("applying its plan again finishes it{}",
                     cancellation_takes(operation, control)
                         ? ", or its apply-operation with --cancel added cancels it, as it has made no change yet"
                         : "");
}

// why is placed directly after "has not finished", so it must bring its own leading comma and
// space, as the caller below does; an empty why also reads correctly.
std::string unfinished_operation_note(const ActiveOperation& operation, std::string_view why, int control) {
  return fmt::format("forward operation {} has not finished{}: {}", lossy_utf8(operation.id), why,
                     unfinished_operation_way_out(operation, control));
}

ProviderError one_operation_at_a_time_error(const ActiveOperation& operation, int control) {
  ProviderError error = forward_configuration_changed_error();
  error.add(unfinished_operation_note(operation, ", and a target has one forward operation at a time", control));
  return error;
}

}  // namespace tolo::forward
