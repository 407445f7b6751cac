#include "forward/readers/recorded_changes.hpp"

#include <algorithm>
#include <utility>

#include "forward/records/change_records.hpp"
#include "forward/records/context_records.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProviderError> column_type_failure() {
  return std::unexpected(forward_error_with_source("a changes column holds a value of another type"));
}

// A mode an image may be given: 0o400..0o777, as make_desired_file takes.
bool mode_within_bounds(std::uint32_t mode) { return (mode & ~std::uint32_t{0377}) == 0400; }

// What every changes row must hold whether its payload is read or not: its
// place in the sequence, metadata that decodes, and a payload (of
// `payload_length` bytes; none for NULL) present exactly when the metadata
// records an after-image, of that image's length and within the bounds,
// the operation's payloads kept within their total.
Result<RecordedChange> check_change_row(std::int64_t sequence, std::size_t position, std::string_view metadata_text,
                                        std::optional<std::uint64_t> payload_length, std::uint64_t& payload_total) {
  if (sequence < 0 || sequence >= static_cast<std::int64_t>(target_file_limits::max_change_rows) ||
      static_cast<std::size_t>(sequence) != position)
    return configuration_changed();
  Metadata metadata = TOLO_TRY(decode_change_metadata(metadata_text));
  if (payload_length.has_value() != metadata.after.has_value()) return configuration_changed();
  if (payload_length) {
    if (*payload_length > target_file_limits::max_file_bytes || *payload_length != metadata.after->length ||
        !mode_within_bounds(metadata.after->mode))
      return configuration_changed();
    payload_total += *payload_length;
    if (payload_total > target_file_limits::max_payload_total) return configuration_changed();
  }
  return RecordedChange{static_cast<std::uint32_t>(sequence), std::move(metadata.path), std::move(metadata.before),
                        std::move(metadata.after)};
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
  if (!select) return forward_sqlite_failure(select.error());
  if (auto bound = select->bind_text(1, operation_id); !bound) return forward_sqlite_failure(bound.error());

  std::vector<ChangeRecord> records;
  std::uint64_t payload_total = 0;
  while (true) {
    auto found = select->step();
    if (!found) return forward_sqlite_failure(found.error());
    if (!*found) return records;
    const int sequence_type = sqlite3_column_type(select->get(), 0);
    const int metadata_type = sqlite3_column_type(select->get(), 1);
    const int payload_type = sqlite3_column_type(select->get(), 2);
    if (sequence_type != SQLITE_INTEGER || metadata_type != SQLITE_BLOB ||
        (payload_type != SQLITE_BLOB && payload_type != SQLITE_NULL))
      return column_type_failure();

    std::optional<std::uint64_t> length;
    if (payload_type == SQLITE_BLOB) length = static_cast<std::uint64_t>(sqlite3_column_bytes(select->get(), 2));
    RecordedChange row = TOLO_TRY(
        check_change_row(select->column_int64(0), records.size(), select->column_bytes(1), length, payload_total));
    ChangeRecord record{row.sequence, std::move(row.path), std::move(row.before), std::nullopt};
    if (row.after) {
      std::string payload = select->column_bytes(2);
      if (sha256_prefixed_hex(payload) != row.after->digest) return configuration_changed();
      record.image = TOLO_TRY(make_desired_file(std::move(payload), row.after->mode));
    }
    records.push_back(std::move(record));
  }
}

// The changes table holds the rows of the one operation not yet completed
// (completion and cancellation delete them), so its rows are read by a scan
// of the whole table, keeping those of the operation: a condition on the
// key would have SQLite load every row it compares whole, payload and all,
// since the key of a table without rowids is its whole row.
Result<std::vector<RecordedChange>> load_recorded_metadata(const RecordsDatabase& database,
                                                           std::string_view operation_id) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  // typeof() and length() of a blob are answered from the row's header: the
  // payload's own pages are not read.
  auto select = Statement::prepare(database.connection(),
                                   "SELECT operation,sequence,metadata,typeof(payload),length(payload) FROM changes "
                                   "ORDER BY operation,sequence");
  if (!select) return forward_sqlite_failure(select.error());

  std::vector<RecordedChange> records;
  std::uint64_t payload_total = 0;
  // As many rows as load_recorded_changes reads, one past the most.
  while (records.size() <= target_file_limits::max_change_rows) {
    auto found = select->step();
    if (!found) return forward_sqlite_failure(found.error());
    if (!*found) break;
    if (sqlite3_column_type(select->get(), 0) != SQLITE_TEXT) return column_type_failure();
    if (select->column_bytes(0) != operation_id) continue;
    const std::string payload_type = select->column_bytes(3);
    if (sqlite3_column_type(select->get(), 1) != SQLITE_INTEGER ||
        sqlite3_column_type(select->get(), 2) != SQLITE_BLOB || (payload_type != "blob" && payload_type != "null"))
      return column_type_failure();
    std::optional<std::uint64_t> length;
    if (payload_type == "blob") {
      const std::int64_t bytes = select->column_int64(4);
      if (bytes < 0) return configuration_changed();
      length = static_cast<std::uint64_t>(bytes);
    }
    records.push_back(TOLO_TRY(
        check_change_row(select->column_int64(1), records.size(), select->column_bytes(2), length, payload_total)));
  }
  return records;
}

Result<RecordedImages> RecordedImages::open(const RecordsDatabase& database, std::string_view operation_id,
                                            const std::vector<std::uint32_t>& sequences) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  // One scan, as load_recorded_metadata's, that loads the payload of a row
  // only when the row is one of `sequences`, marked by a byte 1 at its
  // sequence in ?2.
  auto select = Statement::prepare(database.connection(),
                                   "SELECT operation,sequence,CASE WHEN operation=?1 AND substr(?2,sequence+1,1)=x'01' "
                                   "THEN payload END FROM changes ORDER BY operation,sequence");
  if (!select) return forward_sqlite_failure(select.error());
  std::string chosen;
  for (std::uint32_t sequence : sequences) {
    if (sequence >= target_file_limits::max_change_rows) return configuration_changed();
    if (chosen.size() <= sequence) chosen.resize(sequence + 1, '\0');
    chosen[sequence] = '\1';
  }
  if (auto bound = select->bind_text(1, operation_id); !bound) return forward_sqlite_failure(bound.error());
  if (auto bound = select->bind_blob(2, chosen); !bound) return forward_sqlite_failure(bound.error());
  const std::uint32_t last = sequences.empty() ? 0 : *std::max_element(sequences.begin(), sequences.end());
  return RecordedImages(std::string(operation_id), std::move(*select), last);
}

RecordedImages::RecordedImages(std::string operation_id, Statement select, std::uint32_t last)
    : operation_id_(std::move(operation_id)), select_(std::move(select)), last_(last) {}

Result<DesiredFile> RecordedImages::next(const RecordedChange& change) {
  if (!change.after) return configuration_changed();
  while (true) {
    auto found = select_.step();
    if (!found) return forward_sqlite_failure(found.error());
    if (!*found) return configuration_changed();
    if (select_.column_bytes(0) != operation_id_) continue;
    const std::int64_t sequence = select_.column_int64(1);
    if (sequence < static_cast<std::int64_t>(change.sequence)) continue;
    if (sequence > static_cast<std::int64_t>(change.sequence)) return configuration_changed();
    break;
  }
  if (sqlite3_column_type(select_.get(), 2) != SQLITE_BLOB) return configuration_changed();
  std::string payload = select_.column_bytes(2);
  // The last image chosen ends the read.
  if (change.sequence == last_)
    if (auto finished = select_.finish(); !finished) return forward_sqlite_failure(finished.error());
  if (payload.size() != change.after->length || sha256_prefixed_hex(payload) != change.after->digest) return configuration_changed();
  return make_desired_file(std::move(payload), change.after->mode);
}

namespace {

template <class Record>
Result<void> compare_before_states(const ForwardStore& store, const std::vector<Record>& records) {
  for (const Record& record : records) {
    TOLO_TRY_VOID(recheck_held_directory(store));
    const Observation now = TOLO_TRY(store.target_entries().observe(record.path));
    if (!observations_equal(now, record.before)) return configuration_changed();
  }
  return {};
}

}  // namespace

Result<void> compare_recorded_changes(const ForwardStore& store, std::string_view operation_id) {
  return compare_before_states(store, TOLO_TRY(load_recorded_changes(store.database(), operation_id)));
}

Result<void> compare_recorded_before_states(const ForwardStore& store, std::string_view operation_id) {
  return compare_before_states(store, TOLO_TRY(load_recorded_metadata(store.database(), operation_id)));
}

}  // namespace tolo::forward
