/*
 * Looks up the stored operation with the request's identifier and hands it back decoded, or
 * refuses it. The column types are checked first, then the digest and the admission are matched
 * against the request, and only then are the outcome, context and stage decoded. A mismatch
 * therefore ends the call before the rest of the row is parsed.
 */
#include "forward/readers/operation_row.hpp"

#include "forward/store/forward_store.hpp"
#include "forward/store/identity_pair.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

namespace {

// The values are the column positions in the SELECT of load_operation_row, counted from 0, so the
// two lists must change together: digest is 0 and outcome is 5.
enum RowColumn { kRowDigest, kRowAdmission, kRowContext, kRowStage, kRowPhase, kRowOutcome };

// STRICT tables keep these types; a column of another type means the file
// was changed behind the store.
bool column_types_hold(const Statement& row) {
  const auto type = [&](int column) { return sqlite3_column_type(row.get(), column); };
  const auto blob_or_null = [&](int column) { return type(column) == SQLITE_BLOB || type(column) == SQLITE_NULL; };
  return type(kRowDigest) == SQLITE_TEXT && type(kRowAdmission) == SQLITE_BLOB && type(kRowContext) == SQLITE_BLOB &&
         blob_or_null(kRowStage) && type(kRowPhase) == SQLITE_TEXT && blob_or_null(kRowOutcome);
}

}  // namespace

// load_operation_row compares this whole value with the stored admission, so reusing an identifier
// and digest with, say, another target_scope is still refused.
Admission admission_of(const ForwardRequest& request) {
  return Admission{request.operation_id, request.plan_digest, request.operation, request.expected_target_digest,
                   request.target_scope};
}

Result<std::optional<OperationRow>> load_operation_row(const RecordsDatabase& database,
                                                       const ForwardRequest& request) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  auto select = Statement::prepare(database.connection(),
                                   "SELECT digest,admission,context,stage,phase,outcome FROM operations WHERE id=?1");
  if (!select) return forward_sqlite_failure(select.error());
  if (auto bound = select->bind_text(1, request.operation_id); !bound) return forward_sqlite_failure(bound.error());
  auto found = select->step();
  if (!found) return forward_sqlite_failure(found.error());
  // An unknown identifier is an empty success, not an error, so callers must tell the two apart.
  if (!*found) return std::optional<OperationRow>();
  if (!column_types_hold(*select))
    return std::unexpected(forward_error_with_source("an operations column holds a value of another type"));

  OperationRow row;
  row.digest = select->column_bytes(kRowDigest);
  if (row.digest != request.plan_digest) return configuration_changed();
  row.admission = TOLO_TRY(admission_from_json(select->column_bytes(kRowAdmission)));
  if (row.admission != admission_of(request)) return configuration_changed();
  row.phase = select->column_bytes(kRowPhase);
  if (!select->column_is_null(kRowOutcome)) row.outcome = TOLO_TRY(decode_bounded_json(select->column_bytes(kRowOutcome)));
  // Only a completed row must have an outcome; in another phase a NULL leaves row.outcome empty
  // and the row still loads.
  if (row.phase == kPhaseCompleted && !row.outcome) return configuration_changed();
  row.context = TOLO_TRY(decode_bounded_json(select->column_bytes(kRowContext)));
  if (!select->column_is_null(kRowStage)) row.stage = TOLO_TRY(decode_bounded_json_value(select->column_bytes(kRowStage)));
  // The single step above stopped on a row, so the statement is still open; a failure while ending
  // it discards the decoded row.
  if (auto finished = select->finish(); !finished) return forward_sqlite_failure(finished.error());
  return std::optional<OperationRow>(std::move(row));
}

}  // namespace tolo::forward
