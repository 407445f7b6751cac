#include "forward/readers/recorded_changes.hpp"

#include "forward/records/change_records.hpp"
#include "forward/records/context_records.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProviderError> changed() { return std::unexpected(forward_configuration_changed_error()); }
std::unexpected<ProviderError> sqlite_failure(const SqliteError& error) {
  return std::unexpected(forward_error_from_sqlite(error));
}

}  // namespace

Result<std::vector<ChangeRecord>> load_recorded_changes(const RecordsDatabase& database,
                                                        std::string_view operation_id) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  // One row past the most an operation may hold, so that such an operation
  // always fails below.
  auto select = Statement::prepare(
      database.connection(),
      "SELECT sequence,metadata,payload FROM changes WHERE operation=?1 ORDER BY sequence LIMIT 8193");
  if (!select) return sqlite_failure(select.error());
  if (auto bound = select->bind_text(1, operation_id); !bound) return sqlite_failure(bound.error());

  std::vector<ChangeRecord> records;
  std::uint64_t payload_total = 0;
  while (true) {
    auto found = select->step();
    if (!found) return sqlite_failure(found.error());
    if (!*found) return records;
    const int sequence_type = sqlite3_column_type(select->get(), 0);
    const int metadata_type = sqlite3_column_type(select->get(), 1);
    const int payload_type = sqlite3_column_type(select->get(), 2);
    if (sequence_type != SQLITE_INTEGER || metadata_type != SQLITE_BLOB ||
        (payload_type != SQLITE_BLOB && payload_type != SQLITE_NULL))
      return std::unexpected(forward_error_with_source("a changes column holds a value of another type"));

    const std::int64_t sequence = select->column_int64(0);
    if (sequence < 0 || sequence >= static_cast<std::int64_t>(target_file_limits::max_change_rows) ||
        static_cast<std::size_t>(sequence) != records.size())
      return changed();
    Metadata metadata = TOLO_TRY(decode_change_metadata(select->column_bytes(1)));

    ChangeRecord record;
    record.sequence = static_cast<std::uint32_t>(sequence);
    record.path = std::move(metadata.path);
    record.before = std::move(metadata.before);
    const bool has_payload = payload_type == SQLITE_BLOB;
    if (has_payload != metadata.after.has_value()) return changed();
    if (has_payload) {
      const int length = sqlite3_column_bytes(select->get(), 2);
      if (length < 0 || static_cast<std::uint64_t>(length) > target_file_limits::max_file_bytes) return changed();
      std::string payload = select->column_bytes(2);
      if (payload.size() != metadata.after->length || sha256_prefixed_hex(payload) != metadata.after->digest)
        return changed();
      payload_total += payload.size();
      if (payload_total > target_file_limits::max_payload_total) return changed();
      record.image = TOLO_TRY(make_desired_file(std::move(payload), metadata.after->mode));
    }
    records.push_back(std::move(record));
  }
}

Result<void> compare_recorded_changes(const ForwardStore& store, std::string_view operation_id) {
  const std::vector<ChangeRecord> records = TOLO_TRY(load_recorded_changes(store.database(), operation_id));
  for (const ChangeRecord& record : records) {
    TOLO_TRY_VOID(recheck_held_directory(store));
    const Observation now = TOLO_TRY(observe_entry_stably(store.root_fd(), record.path));
    if (!observations_equal(now, record.before)) return changed();
  }
  return {};
}

}  // namespace tolo::forward
