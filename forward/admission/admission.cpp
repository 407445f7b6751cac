#include "forward/admission/admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "forward/admission/operation_state.hpp"
#include "forward/preparation/preparation.hpp"
#include "forward/readers/active_operation.hpp"
#include "forward/readers/operation_row.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/records/change_records.hpp"
#include "forward/records/context_records.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "forward/store/forward_schema.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

namespace {

bool image_within_bounds(const DesiredFile& image) {
  return image.content().size() <= target_file_limits::max_file_bytes && image.mode() >= target_file_limits::min_mode &&
         image.mode() <= target_file_limits::max_mode;
}

Result<void> run_statement(sqlite3* db, const char* sql) {
  if (auto ran = execute_batch(db, sql); !ran) return forward_sqlite_failure(ran.error());
  return {};
}

// A version-1 store allows no prepared row: it is moved to version 2 in a
// committed transaction of its own first.
Result<void> migrate_for_prepared_rows(const RecordsDatabase& database) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  auto version = query_integer(database.connection(), "PRAGMA user_version");
  if (!version) return forward_sqlite_failure(version.error());
  if (*version == forward_schema::kCurrentVersion) return {};
  if (*version != forward_schema::kCreatedVersion) return configuration_changed();
  TOLO_TRY_VOID(count_active_operations(database));
  TOLO_TRY_VOID(run_statement(database.connection(), "BEGIN IMMEDIATE"));
  return finish_transaction(database, migrate_forward_operations_table(database.connection()));
}

Result<void> insert_operation_row(const RecordsDatabase& database, const ForwardRequest& request,
                                  const json::Value& context, const ForwardChanges& changes, std::string_view phase) {
  const std::string admission = TOLO_TRY(admission_to_json(admission_of(request)));
  const std::string context_text = TOLO_TRY(encode_bounded_json(context));
  auto insert = Statement::prepare(database.connection(), "INSERT INTO operations VALUES (?1,?2,?3,?4,NULL,?5,1,NULL)");
  if (!insert) return forward_sqlite_failure(insert.error());
  for (auto bound : {insert->bind_text(1, request.operation_id), insert->bind_text(2, request.plan_digest),
                     insert->bind_blob(3, admission), insert->bind_blob(4, context_text), insert->bind_text(5, phase)})
    if (!bound) return forward_sqlite_failure(bound.error());
  if (auto ran = insert->run(); !ran) return forward_sqlite_failure(ran.error());
  return record_forward_changes(database, request.operation_id, 0, changes);
}

}  // namespace

Result<void> validate_forward_changes(const ForwardChanges& changes) {
  if (changes.size() > admission_limits::max_changes) return configuration_changed();
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const ForwardChange& change : changes) {
    if (!check_forward_path(change.path) || !seen.insert(change.path).second) return configuration_changed();
    if (!change.after) continue;
    if (!image_within_bounds(*change.after)) return configuration_changed();
    total += change.after->content().size();
    if (total > admission_limits::max_content_total) return configuration_changed();
  }
  return {};
}

Result<Observation> observe_target_entry(const ForwardStore& store, std::string_view path) {
  TOLO_TRY_VOID(recheck_held_directory(store));
  return store.target_entries().observe(path);
}

Result<json::Value> admit_forward_operation(const ForwardStore& store, const ForwardRequest& request,
                                            const json::Value& context, const ForwardChanges& changes) {
  const ForwardOperationState state = TOLO_TRY(read_forward_operation_state(store, request));
  using Kind = ForwardOperationState::Kind;
  switch (state.kind) {
    case Kind::none:
      TOLO_TRY_VOID(run_forward_admission_transaction(store, request, context, changes, kPhasePrepared));
      return prepare_forward_configuration(store, request);
    case Kind::prepared: return prepare_forward_configuration(store, request);
    case Kind::completed:
    case Kind::cancelled: return state.outcome;
    case Kind::applying:
    case Kind::finishing: break;
  }
  return configuration_changed();
}

Result<void> run_forward_admission_transaction(const ForwardStore& store, const ForwardRequest& request,
                                               const json::Value& context, const ForwardChanges& changes,
                                               std::string_view phase) {
  TOLO_TRY_VOID(validate_forward_request_fields(request));
  TOLO_TRY_VOID(validate_forward_changes(changes));
  TOLO_TRY_VOID(recheck_held_directory(store));
  // Another operation still active is what every check below would meet
  // (its journal, its transaction directory, the one active row): the
  // refusal names it and what ends it.
  if (const auto active = TOLO_TRY(load_active_operation(store.database())))
    return std::unexpected(one_operation_at_a_time_error(*active, store.control_fd()));
  if (TOLO_TRY(decode_transaction_journal(store))) return configuration_changed();
  struct stat st {};
  if (::fstatat(store.control_fd(), kTransactionDirectory.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) return configuration_changed();
  if (errno != ENOENT) return std::unexpected(forward_error_at(errno, store.control_fd(), kTransactionDirectory));
  for (const ForwardChange& change : changes) {
    const Observation now = TOLO_TRY(observe_target_entry(store, change.path));
    if (!observations_equal(now, change.before)) return configuration_changed();
  }
  return insert_admitted_operation(store.database(), request, context, changes, phase);
}

Result<void> count_active_operations(const RecordsDatabase& database) {
  auto count = query_integer(database.connection(), "SELECT count(*) FROM operations WHERE active=1");
  if (!count) return forward_sqlite_failure(count.error());
  if (*count != 0) return configuration_changed();
  return {};
}

Result<void> insert_admitted_operation(const RecordsDatabase& database, const ForwardRequest& request,
                                       const json::Value& context, const ForwardChanges& changes,
                                       std::string_view phase) {
  TOLO_TRY_VOID(count_active_operations(database));
  // Applying rows are allowed by both schema versions, so an apply
  // admission never migrates.
  if (phase == kPhasePrepared) TOLO_TRY_VOID(migrate_for_prepared_rows(database));
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  TOLO_TRY_VOID(run_statement(database.connection(), "BEGIN IMMEDIATE"));
  return finish_transaction(database, insert_operation_row(database, request, context, changes, phase));
}

Result<void> record_forward_changes(const RecordsDatabase& database, std::string_view operation_id,
                                    std::size_t first_sequence, const ForwardChanges& changes) {
  if (first_sequence + changes.size() > target_file_limits::max_change_rows) return configuration_changed();
  auto insert = Statement::prepare(database.connection(), "INSERT INTO changes VALUES (?1,?2,?3,?4)");
  if (!insert) return forward_sqlite_failure(insert.error());
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const ForwardChange& change = changes[i];
    if (!check_forward_path(change.path) || !seen.insert(change.path).second) return configuration_changed();
    const DesiredFile* image = change.after ? &*change.after : nullptr;
    if (image) {
      if (!image_within_bounds(*image)) return configuration_changed();
      total += image->content().size();
      if (total > admission_limits::max_written_total) return configuration_changed();
    }
    const std::string metadata = TOLO_TRY(encode_change_metadata(change.path, change.before, image));
    if (auto reset = sqlite3_reset(insert->get()); reset != SQLITE_OK) return forward_sqlite_failure(sqlite_error(database.connection(), reset));
    for (auto bound : {insert->bind_text(1, operation_id),
                       insert->bind_int64(2, static_cast<std::int64_t>(first_sequence + i)),
                       insert->bind_blob(3, metadata),
                       image ? insert->bind_blob(4, image->content()) : insert->bind_null(4)})
      if (!bound) return forward_sqlite_failure(bound.error());
    if (auto ran = insert->run(); !ran) return forward_sqlite_failure(ran.error());
  }
  return {};
}

}  // namespace tolo::forward
