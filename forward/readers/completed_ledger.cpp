#include "forward/readers/completed_ledger.hpp"

#include <set>

#include "forward/store/forward_store.hpp"
#include "forward/store/identity_pair.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

Result<CompletedRecord> load_completed_record(const RecordsDatabase& database, const LoadedProviderState& state) {
  const ProviderState* current = state.current_state();
  if (!current || !current->provider_plan_digest) return CompletedRecord{};
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  auto select = Statement::prepare(database.connection(),
                                   "SELECT context FROM operations WHERE id=?1 AND digest=?2 AND phase='completed'");
  if (!select) return forward_sqlite_failure(select.error());
  for (auto bound : {select->bind_text(1, current->operation_id), select->bind_text(2, *current->provider_plan_digest)})
    if (!bound) return forward_sqlite_failure(bound.error());
  auto found = select->step();
  if (!found) return forward_sqlite_failure(found.error());
  if (!*found) return CompletedRecord{};
  if (sqlite3_column_type(select->get(), 0) != SQLITE_BLOB)
    return std::unexpected(forward_error_with_source("an operations column holds a value of another type"));
  CompletedRecord record = TOLO_TRY(completed_record_from_json(TOLO_TRY(decode_bounded_json(select->column_bytes(0)))));
  if (auto finished = select->finish(); !finished) return forward_sqlite_failure(finished.error());
  if (!record.written_fields) record.created_hosts.clear();
  return record;
}

Result<std::optional<OwnedKeys>> load_completed_ledger(const RecordsDatabase& database,
                                                       const LoadedProviderState& state) {
  return TOLO_TRY(load_completed_record(database, state)).written_fields;
}

Result<CompletedRecord> read_completed_record(const ResolvedTarget& target, const LoadedProviderState& state) {
  if (!state.current_state()) return CompletedRecord{};
  std::optional<RecordsDatabase> database = TOLO_TRY(open_forward_records_to_read(target));
  if (!database) return CompletedRecord{};
  return load_completed_record(*database, state);
}

namespace {

bool written_by_forward_operation(const LoadedProviderState& state) {
  const ProviderState* current = state.current_state();
  return current && current->provider_plan_digest && !current->backup_ref;
}

}  // namespace

Result<bool> state_writer_records_lost(const RecordsDatabase& database, const LoadedProviderState& state) {
  if (!written_by_forward_operation(state)) return false;
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  auto select = Statement::prepare(database.connection(), "SELECT 1 FROM operations WHERE id=?1");
  if (!select) return forward_sqlite_failure(select.error());
  if (auto bound = select->bind_text(1, state.current_state()->operation_id); !bound)
    return forward_sqlite_failure(bound.error());
  auto found = select->step();
  if (!found) return forward_sqlite_failure(found.error());
  // A row ends no read: end it here, so that a failed look as it ends is
  // met before the row is trusted.
  if (*found)
    if (auto finished = select->finish(); !finished) return forward_sqlite_failure(finished.error());
  return !*found;
}

Result<bool> read_state_writer_records_lost(const ResolvedTarget& target, const LoadedProviderState& state) {
  if (!written_by_forward_operation(state)) return false;
  std::optional<RecordsDatabase> database = TOLO_TRY(open_forward_records_to_read(target));
  if (!database) return true;
  return state_writer_records_lost(*database, state);
}

Result<std::optional<LostStateWriter>> find_lost_state_writer(const RecordsDatabase& database,
                                                              const OwnedKeys& ledger, bool* removed_last) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  auto select = Statement::prepare(
      database.connection(),
      "SELECT id,context,outcome FROM operations WHERE phase='completed' AND outcome IS NOT NULL ORDER BY id");
  if (!select) return forward_sqlite_failure(select.error());
  std::optional<LostStateWriter> found;
  bool same_bundle = true;
  // The operation that completed last, where every row that wrote a state
  // file keeps its own place among them: rows of earlier builds keep none,
  // and two rows in one place prove no order. Nothing else in a row stands
  // in for a place: identifiers are the caller's own texts, in no order,
  // and the table keeps no order of insertion.
  struct Last {
    std::uint64_t sequence = 0;
    std::string operation;
    std::optional<OwnedKeys> ledger;
  };
  std::optional<Last> last;
  bool ordered = true;
  std::set<std::uint64_t> places;
  for (;;) {
    auto stepped = select->step();
    if (!stepped) return forward_sqlite_failure(stepped.error());
    if (!*stepped) break;
    const json::Value outcome = TOLO_TRY(decode_bounded_json(select->column_bytes(2)));
    const json::Value* state = outcome.find("state");
    const json::Value* operation = outcome.find("operation");
    // A cancelled operation wrote nothing.
    if (!state || !state->is_string() || state->as_string() != "verified" || !operation || !operation->is_string())
      continue;
    const json::Value context = TOLO_TRY(decode_bounded_json(select->column_bytes(1)));
    const CompletedRecord record = TOLO_TRY(completed_record_from_json(context));
    if (!record.sequence || !places.insert(*record.sequence).second) ordered = false;
    else if (!last || *record.sequence > last->sequence)
      last = Last{*record.sequence, operation->as_string(), record.written_fields};
    // A remove leaves no file the state alone names.
    if (operation->as_string() != "install" && operation->as_string() != "replace") continue;
    if (record.written_fields != ledger) continue;
    std::optional<CompletedBundle> bundle = TOLO_TRY(completed_bundle_from_json(context));
    if (!found) {
      found = LostStateWriter{select->column_bytes(0), operation->as_string(), std::move(bundle)};
      continue;
    }
    same_bundle = same_bundle && bundle && bundle == found->bundle;
  }
  // A remove that completed after every other operation and left the very
  // record that stands took out all an install wrote: the state it wrote
  // named nothing, and nothing of this provider's is left to lose.
  if (ordered && last && last->operation == "remove" && last->ledger == ledger) {
    if (removed_last) *removed_last = true;
    return std::optional<LostStateWriter>();
  }
  if (found && !same_bundle) found->bundle.reset();
  return found;
}

Result<std::optional<OwnedKeys>> read_completed_ledger(const ResolvedTarget& target, const LoadedProviderState& state) {
  return TOLO_TRY(read_completed_record(target, state)).written_fields;
}

}  // namespace tolo::forward
