/*
 * Moves operations through their table in SQLite: a row goes in as active without an outcome, and
 * later either gains an outcome and loses its active mark or is deleted again. Each change opens
 * the store for writing and rechecks it once the write is done; reading the active row or a whole
 * row rechecks it before the values are judged. The records table ties the steps together, since
 * admitting, ending and withdrawing an operation each ask whether it holds anything but receipts.
 * Ending a row first loads it, so it starts from a row that passed the loading rules.
 */
#include "software/records/operation_rows.hpp"

#include "software/prefix/software_error.hpp"
#include "software/store/software_schema.hpp"

namespace tolo {

namespace {

// SQLite converts a value that is read as another type, so the stored type is asked for first and
// a number or NULL is not taken for text.
bool is_text_column(const Statement& statement, int column) {
  return sqlite3_column_type(statement.get(), column) == SQLITE_TEXT;
}

// A missing row or a first column that is not an integer is an error, not false, so that a broken
// answer cannot pass for "nothing pending".
Result<bool> query_flag(const SoftwareRecords& store, std::string_view sql) {
  Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(store.connection(), sql)));
  if (!TOLO_TRY(map_sqlite_flag_error(statement.step())) ||
      sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER)
    return record_inconsistent();
  const bool flag = statement.column_int64(0) != 0;
  TOLO_TRY_VOID(map_sqlite_unit_error(statement.finish()));
  return flag;
}

Result<void> run_sql(const SoftwareRecords& store, std::string_view sql) {
  Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(store.connection(), sql)));
  return map_sqlite_unit_error(statement.run());
}

// Rolls back a transaction that did not reach its COMMIT.
class TransactionGuard {
 public:
  // Keeps only a reference, so the store must outlive the guard; create it once the transaction
  // has begun.
  explicit TransactionGuard(const SoftwareRecords& store) : store_(store) {}
  // Statements declared after the guard are destroyed before it, so they are gone when ROLLBACK
  // runs. Its result is dropped because a destructor cannot return one.
  ~TransactionGuard() {
    if (!committed_) (void)run_sql(store_, "ROLLBACK");
  }
  // Call this only after COMMIT has succeeded: a COMMIT that fails returns before it, and the
  // destructor then still rolls back.
  void committed() { committed_ = true; }

 private:
  const SoftwareRecords& store_;
  bool committed_ = false;
};

// Names the one kind that does not count, so a record of any kind added later counts as a step
// record too.
constexpr std::string_view kStepRecordExists = "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt')";

}  // namespace

Result<std::optional<operation::Binding>> active_software_operation(const SoftwareRecords& store) {
  // Such a store has no operations table to query, so the answer is none before the SELECT could
  // fail on it.
  if (store.schema_version == software_schema::kVersionWithoutOperations)
    return std::optional<operation::Binding>{};
  std::optional<operation::Binding> active;
  {
    Statement statement = TOLO_TRY(map_sqlite_error(
        Statement::prepare(store.connection(), "SELECT id,digest FROM operations WHERE active=1")));
    // No row leaves `active` empty, which is an ordinary answer and not an error.
    if (TOLO_TRY(map_sqlite_flag_error(statement.step()))) {
      if (!is_text_column(statement, 0) || !is_text_column(statement, 1)) return record_inconsistent();
      active = operation::Binding{statement.column_bytes(0), statement.column_bytes(1)};
    }
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.finish()));
  }
  TOLO_TRY_VOID(recheck_software_records(store));
  if (active) TOLO_TRY_VOID(validate_operation_binding(*active));
  return active;
}

Result<void> require_active_operation(int prefix, const std::optional<operation::Binding>& expected) {
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  if (!store) {
    // Without a store there is no active operation, so an expected one is missing.
    if (expected) return record_inconsistent();
    return {};
  }
  const std::optional<operation::Binding> active = TOLO_TRY(active_software_operation(*store));
  close_software_records(*store);
  // Compares presence, id and digest: none against none succeeds, the same id with another digest
  // fails.
  if (active != expected) return record_inconsistent();
  return {};
}

Result<bool> store_has_pending_records(int prefix, const std::optional<operation::Binding>& expected) {
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  // An expected operation without a store counts as pending here, where require_active_operation
  // gives an error.
  if (!store) return expected.has_value();
  const bool step_record = TOLO_TRY(query_flag(*store, kStepRecordExists));
  TOLO_TRY_VOID(recheck_software_records(*store));
  // A step record settles the answer even when the active operation is the expected one.
  if (step_record) return true;
  const std::optional<operation::Binding> active = TOLO_TRY(active_software_operation(*store));
  return active != expected;
}

Result<std::optional<SoftwareOperationRow>> load_software_operation(int prefix, const operation::Binding& binding) {
  TOLO_TRY_VOID(validate_operation_binding(binding));
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  if (!store || store->schema_version == software_schema::kVersionWithoutOperations)
    return std::optional<SoftwareOperationRow>{};

  std::string digest;
  std::optional<std::int64_t> active;
  std::string intent;
  std::optional<std::string> outcome;
  bool found = false;
  {
    // Looks the row up by id alone, so that a row with this id but another digest is found and
    // refused below instead of being reported as absent.
    Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(
        store->connection(), "SELECT digest,active,intent,outcome FROM operations WHERE id=?1")));
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_text(1, binding.id)));
    if (TOLO_TRY(map_sqlite_flag_error(statement.step()))) {
      found = true;
      const int active_type = sqlite3_column_type(statement.get(), 1);
      const int outcome_type = sqlite3_column_type(statement.get(), 3);
      if (!is_text_column(statement, 0) || (active_type != SQLITE_INTEGER && active_type != SQLITE_NULL) ||
          sqlite3_column_type(statement.get(), 2) != SQLITE_BLOB ||
          (outcome_type != SQLITE_BLOB && outcome_type != SQLITE_NULL))
        return record_inconsistent();
      digest = statement.column_bytes(0);
      if (active_type == SQLITE_INTEGER) active = statement.column_int64(1);
      intent = statement.column_bytes(2);
      if (outcome_type == SQLITE_BLOB) outcome = statement.column_bytes(3);
    }
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.finish()));
  }
  // Comes before the test of `found`, so that even "no such row" is answered only for a store that
  // passed the recheck.
  TOLO_TRY_VOID(recheck_software_records(*store));
  close_software_records(*store);
  if (!found) return std::optional<SoftwareOperationRow>{};

  // A blob of 32,768 bytes passes; one of 32,769 is refused before any decoding.
  if (digest != binding.digest || intent.size() > kOperationBlobLimit) return record_inconsistent();
  // An empty `active` (NULL) compares unequal to 1, so a row without an outcome must hold exactly
  // 1. The next line asks the reverse: a row with an outcome must not hold 1.
  if (!outcome && active != 1) return record_inconsistent();
  if (outcome && (outcome->size() > kOperationBlobLimit || active == 1)) return record_inconsistent();

  SoftwareOperationRow row;
  row.digest = std::move(digest);
  row.active = active;
  row.intent = TOLO_TRY(decode_operation_record(intent));
  TOLO_TRY_VOID(validate_operation_record(row.intent));
  // The intent carries its own copy of the binding, which must agree with the id and digest the
  // row was found by.
  if (!operation_bindings_equal(row.intent.intent.binding, binding)) return record_inconsistent();
  if (outcome) {
    row.outcome = TOLO_TRY(decode_outcome(*outcome));
    // Both blobs can be valid alone and still not fit: a remove intent with an installed outcome
    // is refused here.
    TOLO_TRY_VOID(check_outcome_pairing(row.intent.intent.kind, *row.outcome));
  }
  return std::optional<SoftwareOperationRow>(std::move(row));
}

Result<void> finish_software_operation(int prefix, const operation::Binding& binding,
                                       const std::optional<RecordRef>& record, const Outcome& outcome) {
  // Reads the row before the write transaction begins, so it may change in between; the UPDATE
  // repeats the conditions on it for that reason.
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_software_operation(prefix, binding));
  if (!row) return record_inconsistent();
  TOLO_TRY_VOID(check_outcome_pairing(row->intent.intent.kind, outcome));
  // An operation ends once: a second call fails here, even with the same outcome.
  if (row->outcome) return record_inconsistent();
  const std::string outcome_json = write_outcome_json(outcome);
  if (outcome_json.size() > kOperationBlobLimit) return record_inconsistent();

  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, true));
  if (!store) return record_inconsistent();
  TOLO_TRY_VOID(begin_software_transaction(*store));
  {
    // From here to the COMMIT every early return undoes the UPDATE and the DELETE together.
    TransactionGuard transaction(*store);
    {
      // Clears the active mark and sets the outcome in one statement, since
      // load_software_operation refuses a row that has both or neither.
      Statement update = TOLO_TRY(map_sqlite_error(Statement::prepare(
          store->connection(),
          "UPDATE operations SET active=NULL,outcome=?1 WHERE id=?2 AND digest=?3 AND active=1 AND outcome IS NULL")));
      TOLO_TRY_VOID(map_sqlite_unit_error(update.bind_blob(1, outcome_json)));
      TOLO_TRY_VOID(map_sqlite_unit_error(update.bind_text(2, binding.id)));
      TOLO_TRY_VOID(map_sqlite_unit_error(update.bind_text(3, binding.digest)));
      TOLO_TRY_VOID(map_sqlite_unit_error(update.run()));
      // sqlite3_changes speaks of the latest completed change, so it is read straight after the
      // run. Zero means that the row no longer meets the conditions it was loaded under.
      if (sqlite3_changes(store->connection()) != 1) return record_inconsistent();
    }
    if (record) {
      const RecordKey key = TOLO_TRY(software_record_key(*record));
      // Keeps a caller from deleting a receipt or another command's record through this path. The
      // row is already updated by now, but the guard takes that back.
      if (record->command != row->intent.intent.command ||
          (record->kind != RecordKind::installation && record->kind != RecordKind::removal))
        return record_inconsistent();
      Statement remove = TOLO_TRY(prepare_keyed_statement(
          store->connection(), "DELETE FROM records WHERE kind=?1 AND command=?2 AND version=?3", key));
      TOLO_TRY_VOID(map_sqlite_unit_error(remove.run()));
      if (sqlite3_changes(store->connection()) != 1) return record_inconsistent();
    }
    // Sees the effect of the DELETE above. With an installation and a removal record stored,
    // passing the first deletes it, finds the second and fails; after the rollback both records
    // stand and the row is active again.
    if (TOLO_TRY(query_flag(*store, kStepRecordExists))) return record_inconsistent();
    TOLO_TRY_VOID(run_sql(*store, "COMMIT"));
    transaction.committed();
  }
  // Runs after the COMMIT, so an error from here does not mean that the operation is still active.
  return recheck_software_records(*store);
}

Result<bool> withdraw_software_operation(int prefix, const operation::Binding& binding) {
  TOLO_TRY_VOID(validate_operation_binding(binding));
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, true));
  if (!store) return record_inconsistent();
  TOLO_TRY_VOID(begin_software_transaction(*store));
  {
    TransactionGuard transaction(*store);
    // Deleting the row now would leave a step record without its operation. Returning false also
    // passes through the guard, which rolls back.
    if (TOLO_TRY(query_flag(*store, kStepRecordExists))) return false;
    Statement remove = TOLO_TRY(map_sqlite_error(Statement::prepare(
        store->connection(), "DELETE FROM operations WHERE id=?1 AND digest=?2 AND active=1 AND outcome IS NULL")));
    TOLO_TRY_VOID(map_sqlite_unit_error(remove.bind_text(1, binding.id)));
    TOLO_TRY_VOID(map_sqlite_unit_error(remove.bind_text(2, binding.digest)));
    TOLO_TRY_VOID(map_sqlite_unit_error(remove.run()));
    // A row that is absent, already ended or stored with another digest gives false; a missing
    // store gave an error above.
    if (sqlite3_changes(store->connection()) != 1) return false;
    TOLO_TRY_VOID(run_sql(*store, "COMMIT"));
    transaction.committed();
  }
  TOLO_TRY_VOID(recheck_software_records(*store));
  return true;
}

// Asks both questions in one SELECT and does not recheck the store, which is left to the caller.
Result<bool> software_store_has_pending(const SoftwareRecords& store) {
  return query_flag(store,
                    "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt') OR EXISTS(SELECT 1 FROM operations "
                    "WHERE active=1)");
}

Result<void> insert_active_software_operation(int prefix, const operation::Record& record) {
  TOLO_TRY_VOID(validate_operation_record(record));
  const std::string intent = write_operation_intent_json(record);
  if (intent.size() > kOperationBlobLimit) return record_inconsistent();
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, true));
  if (!store) return record_inconsistent();
  TOLO_TRY_VOID(begin_software_transaction(*store));
  {
    TransactionGuard transaction(*store);
    // The test and the INSERT share one transaction, so that what the test found still holds when
    // the row goes in.
    if (TOLO_TRY(software_store_has_pending(*store))) return record_inconsistent();
    Statement insert = TOLO_TRY(map_sqlite_error(Statement::prepare(
        store->connection(), "INSERT INTO operations(id,digest,active,intent,outcome) VALUES (?1,?2,1,?3,NULL)")));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.bind_text(1, record.intent.binding.id)));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.bind_text(2, record.intent.binding.digest)));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.bind_blob(3, intent)));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.run()));
    TOLO_TRY_VOID(run_sql(*store, "COMMIT"));
    transaction.committed();
  }
  return recheck_software_records(*store);
}

Result<void> insert_finished_software_operation(int prefix, const operation::Record& record) {
  TOLO_TRY_VOID(validate_operation_record(record));
  // Refuses an install record, because cancelled pairs only with update and remove.
  TOLO_TRY_VOID(check_outcome_pairing(record.intent.kind, Outcome::cancelled()));
  const std::string intent = write_operation_intent_json(record);
  const std::string outcome = write_outcome_json(Outcome::cancelled());
  if (intent.size() > kOperationBlobLimit) return record_inconsistent();
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, true));
  if (!store) return record_inconsistent();
  const SoftwareWrite write = TOLO_TRY(begin_software_write(*store));
  {
    // The row is never active, so it needs no pending test and may go in beside another
    // operation's active row.
    Statement insert = TOLO_TRY(map_sqlite_error(Statement::prepare(
        store->connection(),
        "INSERT INTO operations(id,digest,active,intent,outcome) VALUES (?1,?2,NULL,?3,?4)")));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.bind_text(1, record.intent.binding.id)));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.bind_text(2, record.intent.binding.digest)));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.bind_blob(3, intent)));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.bind_blob(4, outcome)));
    TOLO_TRY_VOID(map_sqlite_unit_error(insert.run()));
  }
  TOLO_TRY_VOID(finish_software_write(*store, write));
  return recheck_software_records(*store);
}

}  // namespace tolo

#include "software/prefix/prefix_directories.hpp"

namespace tolo {

Result<void> recheck_prefix_and_operation(std::string_view prefix_path, int prefix_fd, const Identity& root_identity,
                                          const std::optional<operation::Binding>& operation) {
  TOLO_TRY_VOID(check_path_leads_to(prefix_path, prefix_fd));
  // The path check only ties the path to the held descriptor. A different directory, opened at the
  // same path, would pass it and is caught by the recorded identity.
  if (TOLO_TRY(stat_identity(prefix_fd)) != root_identity) return std::unexpected(make_software_record_error());
  return require_active_operation(prefix_fd, operation);
}

}  // namespace tolo
