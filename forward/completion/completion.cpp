#include "forward/completion/completion.hpp"

#include <algorithm>
#include <limits>

#include "forward/admission/admission.hpp"
#include "forward/changes/change_rules.hpp"
#include "forward/changes/change_set.hpp"
#include "forward/changes/ledger.hpp"
#include "forward/executor/change_convergence.hpp"
#include "forward/readers/operation_row.hpp"
#include "forward/readers/recorded_changes.hpp"
#include "forward/records/context_records.hpp"
#include "forward/staging/retirement.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "forward/store/identity_pair.hpp"
#include "home/config_edit/owned_key_value.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/provider_state/provider_state.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "model/identity_exclusions.hpp"
#include "platform/json/writer.hpp"
#include "provider-v3/src/plan/plan_member.hpp"
#include "setup-core/src/apply/state_record.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"
#include "storage/digest/digest.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo::forward {

namespace {

Result<void> run_bound(sqlite3* db, const char* sql, std::string_view operation_id) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return forward_sqlite_failure(statement.error());
  if (auto bound = statement->bind_text(1, operation_id); !bound) return forward_sqlite_failure(bound.error());
  if (auto ran = statement->run(); !ran) return forward_sqlite_failure(ran.error());
  return {};
}

AppliedSetupFacts setup_facts(const Applied& applied) {
  AppliedSetupFacts facts;
  facts.written_paths = applied.written_paths;
  facts.component_refs = applied.component_refs;
  facts.setup_stable_id = applied.setup_id;
  facts.setup_definition_digest = applied.setup_definition_digest;
  facts.setup_version = applied.setup_version;
  facts.setup_version_passport_digest = applied.setup_version_passport_digest;
  facts.bundle_format = applied.bundle_format;
  facts.bundle_digest = applied.bundle_digest;
  facts.artifact_digest = applied.artifact_digest;
  return facts;
}

// `left_standing`: what the answer says of the files the change left as
// they stand, if anything.
json::Value apply_result(const ForwardRequest& request, const std::string& identity_digest, const Applied& applied,
                         std::string left_standing) {
  json::Object result;
  result.push("state", "verified");
  result.push("operation", request.operation);
  result.push("plan_digest", request.plan_digest);
  result.push("expected_target_digest", request.expected_target_digest);
  result.push("target_identity_digest", identity_digest);
  result.push("backup_ref", json::Value());
  result.push("setup_id", applied.setup_id ? json::Value(*applied.setup_id) : json::Value());
  if (!left_standing.empty()) result.push("detail", std::move(left_standing));
  return json::Value(std::move(result));
}

// The hosts this operation made where no file stood, each with the digest
// of what taking its owned keys out leaves of the image it wrote; among them
// a host planned against no file (`planned_absent`) that it found already
// holding exactly its image, as only its own run cut short leaves. One whose
// keys cannot be taken out of that image is left out, so that a remove
// keeps it as it keeps a host of the user's.
Result<CreatedHosts> hosts_made(const ForwardStore& store, std::string_view operation_id, const Context& context,
                                const std::vector<RecordedChange>& changes,
                                const std::set<std::string, std::less<>>& planned_absent) {
  CreatedHosts created;
  std::vector<const RecordedChange*> made;
  std::vector<std::uint32_t> sequences;
  for (const RecordedChange& change : changes)
    if (change.after && (!change.before.file || (planned_absent.contains(change.path) &&
                                                 change.before.file->digest == change.after->digest)))
      if (const auto owned = context.written_fields.find(change.path);
          owned != context.written_fields.end() && !owned->second.empty()) {
        made.push_back(&change);
        sequences.push_back(change.sequence);
      }
  if (made.empty()) return created;
  RecordedImages images = TOLO_TRY(RecordedImages::open(store.database(), operation_id, sequences));
  for (const RecordedChange* host : made) {
    const DesiredFile image = TOLO_TRY(images.next(*host));
    Observation written;
    written.file = Stamp{.mode = image.mode()};
    written.content = std::string(image.content());
    if (auto left = withdrawn_keys_file(host->path, written, context.written_fields.at(host->path)); left && *left)
      created[host->path] = sha256_prefixed_hex((*left)->content());
  }
  return created;
}

// A completing row's place among the completed rows, taken under the same
// write lock that completes it: what later tells the operation that
// completed last once the provider state it wrote is lost. One past how
// many have completed and past the furthest place any of them keeps, since
// a store made anew from a damaged one keeps its rows' places but may have
// lost rows placed before some of them. A row whose place does not read
// gives none (a reader of the places refuses over it anyway).
Result<std::uint64_t> next_completed_place(sqlite3* db) {
  auto count = query_integer(db, "SELECT count(*) FROM operations WHERE phase='completed'");
  if (!count) return forward_sqlite_failure(count.error());
  if (*count < 0) return configuration_changed();
  std::uint64_t furthest = static_cast<std::uint64_t>(*count);
  auto select = Statement::prepare(db, "SELECT context FROM operations WHERE phase='completed'");
  if (!select) return forward_sqlite_failure(select.error());
  for (;;) {
    auto stepped = select->step();
    if (!stepped) return forward_sqlite_failure(stepped.error());
    if (!*stepped) break;
    const auto context = decode_bounded_json(select->column_bytes(0));
    if (!context) continue;
    if (const auto record = completed_record_from_json(*context); record && record->sequence)
      furthest = std::max(furthest, *record->sequence);
  }
  // The last place there is is given again: two rows in one place prove no
  // order, so nothing is read as completing after it.
  return furthest == std::numeric_limits<std::uint64_t>::max() ? furthest : furthest + 1;
}

}  // namespace

ProtocolResult<void> complete_forward_configuration(const HarnessDescriptor& descriptor, const ForwardStore& store,
                                                    const ForwardRequest& request, const json::Value& context_value,
                                                    const json::Value& plan, const ProviderState* previous) {
  auto context = context_from_json(context_value);
  if (!context) return std::unexpected(forward_plan_mismatch_error());
  const Applied& applied = context->applied;
  const DigestText identity = TOLO_TRY_PROTOCOL(
      digest_directory_tree(request.target, applied.written_paths, target_identity_exclusions(descriptor)));
  const std::optional<TargetScope> scope = read_plan_target_scope(plan);
  const ApplyContext apply{plan, request.plan_digest, scope};
  const ProviderState state = TOLO_TRY(build_provider_state(descriptor, request.target.canonical_path, apply,
                                                            request.expected_target_digest, identity,
                                                            setup_facts(applied), previous));

  ForwardChanges appended;
  DesiredFile ledger = TOLO_TRY_PROTOCOL(make_desired_file(encode_ledger(context->written_fields), 0600));
  appended.push_back(ForwardChange{join_path(descriptor.control_directory, kWrittenFieldsName),
                                   context->ledger_before, std::move(ledger)});
  // What each written path holds as this operation writes it, so that a
  // later forward change can tell the user's edits from it.
  // The same for the value under each key the ledger owns, read from the
  // image the operation recorded writing.
  WrittenDigestSet digests;
  std::vector<RecordedChange> hosts;
  for (RecordedChange& change : TOLO_TRY_PROTOCOL(load_recorded_metadata(store.database(), request.operation_id)))
    if (change.after && std::find(applied.written_paths.begin(), applied.written_paths.end(), change.path) !=
                            applied.written_paths.end()) {
      digests.files[change.path] = change.after->digest;
      if (const auto owned = context->written_fields.find(change.path);
          owned != context->written_fields.end() && !owned->second.empty())
        hosts.push_back(std::move(change));
    }
  if (!hosts.empty()) {
    std::vector<std::uint32_t> sequences;
    for (const RecordedChange& host : hosts) sequences.push_back(host.sequence);
    RecordedImages images =
        TOLO_TRY_PROTOCOL(RecordedImages::open(store.database(), request.operation_id, sequences));
    for (const RecordedChange& host : hosts) {
      const DesiredFile image = TOLO_TRY_PROTOCOL(images.next(host));
      if (KeyDigests keys = owned_key_digests(host.path, image.content(), context->written_fields.at(host.path));
          !keys.empty())
        digests.keys[host.path] = std::move(keys);
    }
  }
  // The digests go beside the state, in a record that names its bytes, put
  // in place before it.
  const std::string state_bytes = json::to_compact(encode_provider_state(state));
  const std::string record_path = written_digests_relative_path(descriptor);
  Observation record_before = TOLO_TRY_PROTOCOL(observe_target_entry(store, record_path));
  record_before.content.clear();
  DesiredFile record =
      TOLO_TRY_PROTOCOL(make_desired_file(encode_written_digests_record(state_bytes, digests), 0600));
  appended.push_back(ForwardChange{record_path, std::move(record_before), std::move(record)});
  DesiredFile state_file = TOLO_TRY_PROTOCOL(make_desired_file(state_bytes, 0600));
  appended.push_back(ForwardChange{std::string(descriptor.state_file), context->state_before, std::move(state_file)});
  std::string left_standing;
  for (const std::string& path : context->left_as_users)
    left_standing += (left_standing.empty() ? "" : "; ") + left_as_users_effect(path);
  if (context->whole_files_unproven)
    left_standing += (left_standing.empty() ? "" : "; ") +
                     TOLO_TRY(whole_files_unproven_effect(descriptor, lossy_utf8(request.target.canonical_path)));
  TOLO_TRY_PROTOCOL(advance_operation_to_finishing(store, request, appended,
                                                   apply_result(request, identity, applied, std::move(left_standing))));
  return {};
}

Result<void> advance_operation_to_finishing(const ForwardStore& store, const ForwardRequest& request,
                                            const ForwardChanges& appended, const json::Value& outcome) {
  const std::optional<OperationRow> row = TOLO_TRY(load_operation_row(store.database(), request));
  if (!row || row->phase != kPhaseApplying) return configuration_changed();
  const std::vector<RecordedChange> recorded =
      TOLO_TRY(load_recorded_metadata(store.database(), request.operation_id));
  TOLO_TRY_VOID(verify_changes_applied(store, recorded));
  for (const ForwardChange& change : appended) {
    for (const RecordedChange& other : recorded)
      if (other.path == change.path) return configuration_changed();
    TOLO_TRY_VOID(recheck_held_directory(store));
    const Observation now = TOLO_TRY(store.target_entries().observe(change.path));
    if (!observations_equal(now, change.before)) return configuration_changed();
  }
  return count_and_finish_changes(store.database(), request.operation_id, appended, outcome);
}

Result<void> count_and_finish_changes(const RecordsDatabase& database, std::string_view operation_id,
                                      const ForwardChanges& appended, const json::Value& outcome) {
  sqlite3* db = database.connection();
  // "+operation": counted by a scan that compares the operation column
  // alone; a look-up by the key would load each row whole, payload and all.
  auto count = Statement::prepare(db, "SELECT count(*) FROM changes WHERE +operation=?1");
  if (!count) return forward_sqlite_failure(count.error());
  if (auto bound = count->bind_text(1, operation_id); !bound) return forward_sqlite_failure(bound.error());
  auto stepped = count->step();
  if (!stepped) return forward_sqlite_failure(stepped.error());
  if (!*stepped) return configuration_changed();
  const std::int64_t n = sqlite3_column_int64(count->get(), 0);
  if (auto finished = count->finish(); !finished) return forward_sqlite_failure(finished.error());
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  if (auto begun = execute_batch(db, "BEGIN IMMEDIATE"); !begun) return forward_sqlite_failure(begun.error());
  auto body = [&]() -> Result<void> {
    if (n < 0) return configuration_changed();
    TOLO_TRY_VOID(record_forward_changes(database, operation_id, static_cast<std::size_t>(n), appended));
    const std::string outcome_text = TOLO_TRY(encode_bounded_json(outcome));
    auto update = Statement::prepare(
        db, "UPDATE operations SET phase='finishing',outcome=?1 WHERE id=?2 AND phase='applying'");
    if (!update) return forward_sqlite_failure(update.error());
    for (auto bound : {update->bind_blob(1, outcome_text), update->bind_text(2, operation_id)})
      if (!bound) return forward_sqlite_failure(bound.error());
    if (auto ran = update->run(); !ran) return forward_sqlite_failure(ran.error());
    if (sqlite3_changes(db) != 1) return configuration_changed();
    return {};
  };
  return finish_transaction(database, body());
}

Result<json::Value> complete_forward_operation(const ForwardStore& store, const ForwardRequest& request,
                                               const std::set<std::string, std::less<>>& planned_absent) {
  const std::optional<OperationRow> row = TOLO_TRY(load_operation_row(store.database(), request));
  if (!row || row->phase != kPhaseFinishing) return configuration_changed();
  const std::vector<RecordedChange> changes =
      TOLO_TRY(load_recorded_metadata(store.database(), request.operation_id));
  TOLO_TRY_VOID(verify_changes_applied(store, changes));
  {
    const UniqueFd transaction = TOLO_TRY(stage_forward_transaction(store, *row));
    TOLO_TRY_VOID(require_empty_transaction(transaction.get()));
  }
  // The row keeps the ledger this operation leaves, the bundle it applied
  // and the hosts it made; a context that no longer decodes keeps nothing,
  // as a cancelled row does.
  const auto context = context_from_json(row->context);
  json::Value kept{json::Object()};
  if (context) {
    // Hosts made by this operation, and those made earlier that it carries
    // on; one it made anew (the earlier one gone meanwhile) is recorded as
    // it made it.
    CreatedHosts created = TOLO_TRY(hosts_made(store, request.operation_id, *context, changes, planned_absent));
    created.insert(context->created_hosts.begin(), context->created_hosts.end());
    kept = completed_context_to_json(context->written_fields, context->applied, created);
  }
  TOLO_TRY_VOID(mark_operation_completed(store.database(), request.operation_id, kept));
  const std::optional<OperationRow> completed = TOLO_TRY(load_operation_row(store.database(), request));
  if (!completed) return configuration_changed();
  TOLO_TRY_VOID(retire_transaction_directory(store, *completed));
  if (!completed->outcome) return configuration_changed();
  return *completed->outcome;
}

Result<void> mark_operation_completed(const RecordsDatabase& database, std::string_view operation_id,
                                      const json::Value& kept_context) {
  sqlite3* db = database.connection();
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  if (auto begun = execute_batch(db, "BEGIN IMMEDIATE"); !begun) return forward_sqlite_failure(begun.error());
  auto body = [&]() -> Result<void> {
    if (!kept_context.is_object()) return configuration_changed();
    json::Value placed = kept_context;
    placed.as_object().set("sequence", json::Value(TOLO_TRY(next_completed_place(db))));
    const std::string kept = TOLO_TRY(encode_bounded_json(placed));
    // Found by a scan, as count_and_finish_changes counts them; each
    // payload's pages are still read once, to free (and overwrite) them.
    TOLO_TRY_VOID(run_bound(db, "DELETE FROM changes WHERE +operation=?1", operation_id));
    auto update = Statement::prepare(db,
                                     "UPDATE operations SET phase='completed',active=NULL,context=?1 WHERE id=?2 AND "
                                     "phase='finishing' AND outcome IS NOT NULL");
    if (!update) return forward_sqlite_failure(update.error());
    for (auto bound : {update->bind_blob(1, kept), update->bind_text(2, operation_id)})
      if (!bound) return forward_sqlite_failure(bound.error());
    if (auto ran = update->run(); !ran) return forward_sqlite_failure(ran.error());
    if (sqlite3_changes(db) != 1) return configuration_changed();
    return {};
  };
  return finish_transaction(database, body());
}

}  // namespace tolo::forward
