#include "forward/cancellation/cancellation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "forward/admission/operation_state.hpp"
#include "forward/preparation/preparation.hpp"
#include "forward/readers/operation_row.hpp"
#include "forward/readers/recorded_changes.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/records/change_records.hpp"
#include "forward/request/bound_plan_check.hpp"
#include "forward/request/refusal_cause.hpp"
#include "forward/staging/retirement.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "forward/store/store_set_aside.hpp"
#include "forward/store/orphaned_leftovers.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/unicode.hpp"
#include "storage/digest/digest.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

namespace {

constexpr ForwardCommand kCancel = ForwardCommand::cancel;

// The refusals of an operation cancellation does not take, saying why and
// what ends it instead.
std::unexpected<ProviderError> finished(const ForwardRequest& request) {
  ProviderError error = forward_configuration_changed_error();
  error.add(fmt::format("forward operation {} has already finished, so there is nothing to cancel",
                        lossy_utf8(request.operation_id)));
  return std::unexpected(std::move(error));
}
std::unexpected<ProviderError> under_way(const ForwardRequest& request) {
  ProviderError error = forward_configuration_changed_error();
  error.add(fmt::format("forward operation {} may already have changed the target, so it can no longer be cancelled",
                        lossy_utf8(request.operation_id)));
  error.set_way_out(Clause{"applying the same plan again finishes it", ": "});
  return std::unexpected(std::move(error));
}

// An applying operation that was never staged has had no effect, provided
// that no journal is published and no transaction directory stands.
Result<void> require_unstaged(const ForwardStore& store, const ForwardRequest& request) {
  if (TOLO_TRY(decode_transaction_journal(store))) return under_way(request);
  struct stat st {};
  if (::fstatat(store.control_fd(), kTransactionDirectory.data(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return under_way(request);
  if (errno != ENOENT) return std::unexpected(forward_error_at(errno, store.control_fd(), kTransactionDirectory));
  return {};
}

// A row for an identifier never seen: completed and inactive, holding the
// cancellation outcome, with no changes.
Result<void> insert_cancelled(const RecordsDatabase& database, const ForwardRequest& request,
                              const std::string& outcome) {
  const std::string admission = TOLO_TRY(admission_to_json(admission_of(request)));
  auto insert = Statement::prepare(database.connection(),
                                   "INSERT INTO operations VALUES (?1,?2,?3,x'7b7d',NULL,'completed',NULL,?4)");
  if (!insert) return forward_sqlite_failure(insert.error());
  for (auto bound : {insert->bind_text(1, request.operation_id), insert->bind_text(2, request.plan_digest),
                     insert->bind_blob(3, admission), insert->bind_blob(4, outcome)})
    if (!bound) return forward_sqlite_failure(bound.error());
  if (auto ran = insert->run(); !ran) return forward_sqlite_failure(ran.error());
  return {};
}

// The unstarted row completed as cancelled and its changes dropped; the
// statement's conditions carry every precondition, so a row that moved
// since it was read changes nothing and is refused.
Result<void> update_cancelled(const RecordsDatabase& database, const ForwardRequest& request,
                              const std::string& outcome) {
  auto update = Statement::prepare(
      database.connection(),
      "UPDATE operations SET phase='completed',active=NULL,context=x'7b7d',outcome=?1 WHERE id=?2 AND digest=?3 AND "
      "(phase='prepared' OR (phase='applying' AND stage IS NULL)) AND active=1");
  if (!update) return forward_sqlite_failure(update.error());
  for (auto bound : {update->bind_blob(1, outcome), update->bind_text(2, request.operation_id),
                     update->bind_text(3, request.plan_digest)})
    if (!bound) return forward_sqlite_failure(bound.error());
  if (auto ran = update->run(); !ran) return forward_sqlite_failure(ran.error());
  if (sqlite3_changes(database.connection()) != 1) return configuration_changed();
  auto drop = Statement::prepare(database.connection(), "DELETE FROM changes WHERE operation=?1");
  if (!drop) return forward_sqlite_failure(drop.error());
  if (auto bound = drop->bind_text(1, request.operation_id); !bound) return forward_sqlite_failure(bound.error());
  if (auto ran = drop->run(); !ran) return forward_sqlite_failure(ran.error());
  return {};
}

// `stated`: the provider state names the operation and its plan.
Result<json::Value> cancel_in_store(const ForwardStore& store, const ForwardRequest& request, bool stated) {
  TOLO_TRY_VOID(validate_forward_request_fields(request));
  TOLO_TRY_VOID(recheck_held_directory(store));
  json::Value outcome = build_cancellation_outcome(request);

  const std::optional<OperationRow> row = TOLO_TRY(load_operation_row(store.database(), request));
  if (row && row->phase == kPhaseCompleted) {
    if (!row->outcome) return configuration_changed();
    if (!canonically_equal(*row->outcome, outcome)) return finished(request);
    TOLO_TRY_VOID(retire_transaction_directory(store, *row));
    return outcome;
  }
  if (row && row->phase == kPhasePrepared) {
    // Prepared, it has changed no file, so a file the user has edited since
    // does not stand in the way of taking it back.
    TOLO_TRY_VOID(prepare_forward_configuration(store, request, false));
  } else if (row && row->phase == kPhaseApplying && !row->stage) {
    // Never staged, it has changed no file, so a file the user has edited
    // since does not stand in the way of taking it back.
    TOLO_TRY_VOID(require_unstaged(store, request));
  } else if (row && (row->phase == kPhaseApplying || row->phase == kPhaseFinishing)) {
    return under_way(request);
  } else if (row) {
    return configuration_changed();
  } else if (stated) {
    // Finished from its staged records by a recovery that lost its store:
    // the provider state alone names it now.
    return finished(request);
  } else if (TOLO_TRY(
                 journal_kept_in_archive(store.control_fd(), request.operation_id, request.plan_digest, true))) {
    // Never seen by this store, but set aside unfinished by recovery with
    // the store that held it: it may have changed files.
    if (request.operation != "remove") return under_way(request);
    ProviderError error = forward_configuration_changed_error();
    error.add(fmt::format("forward operation {} may already have changed the target, so it can no longer be "
                          "cancelled",
                          lossy_utf8(request.operation_id)));
    error.set_way_out(remove_planned_anew_way_out());
    return std::unexpected(std::move(error));
  }

  const RecordsDatabase& database = store.database();
  const std::string outcome_text = TOLO_TRY(encode_bounded_json(outcome));
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  if (auto begun = execute_batch(database.connection(), "BEGIN IMMEDIATE"); !begun) return forward_sqlite_failure(begun.error());
  TOLO_TRY_VOID(finish_transaction(database, row ? update_cancelled(database, request, outcome_text)
                                                 : insert_cancelled(database, request, outcome_text)));

  const std::optional<OperationRow> cancelled = TOLO_TRY(load_operation_row(database, request));
  if (!cancelled) return configuration_changed();
  TOLO_TRY_VOID(retire_transaction_directory(store, *cancelled));
  TOLO_TRY_VOID(recheck_held_directory(store));
  return outcome;
}

}  // namespace

ProtocolResult<json::Value> cancel_forward_operation(const HarnessDescriptor& descriptor, std::string_view target,
                                                     const json::Value& plan, std::string_view plan_digest,
                                                     std::string_view provider_release_digest,
                                                     const std::optional<BundleClaim>& claim) {
  const ForwardRequest request =
      TOLO_TRY(check_forward_plan(descriptor, target, plan, plan_digest, provider_release_digest, claim));
  auto store = open_forward_store(request.target, descriptor.control_directory);
  if (!store) return std::unexpected(name_refusal_cause(to_protocol_error(std::move(store).error()), kCancel));
  bool stated = false;
  if (auto loaded = read_provider_state(descriptor, request.target.canonical_path))
    if (const ProviderState* current = loaded->current_state())
      stated = current->operation_id == request.operation_id && current->provider_plan_digest &&
               *current->provider_plan_digest == request.plan_digest;
  auto cancelled = cancel_in_store(*store, request, stated);
  if (!cancelled) {
    ProtocolError error = name_damaged_store(to_protocol_error(std::move(cancelled).error()), request.target);
    if (error.cause) return std::unexpected(name_refusal_cause(std::move(error), kCancel));
    return std::unexpected(name_orphaned_leftovers(std::move(error), *store, request.target));
  }
  return std::move(*cancelled);
}

}  // namespace tolo::forward
