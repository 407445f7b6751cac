/*
 * Reads, writes, lists and deletes rows of the SQLite records table, addressed by kind, command
 * and version. An access through a prefix checks its names first, then opens the store, runs its
 * statement and, where there was a store, rechecks its held files before reporting success. Writes
 * and deletions also sit between begin_software_write and finish_software_write. Reads treat an
 * absent store as nothing stored, while writes and deletions treat it as an error.
 */
#include "software/records/store_records.hpp"

#include "software/prefix/software_error.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/records/records_lock.hpp"

namespace tolo {

namespace {

// The conflict target needs a unique constraint over the three key columns; with it, a second
// write for the same key replaces the payload and leaves one row.
constexpr std::string_view kUpsert =
    "INSERT INTO records VALUES (?1,?2,?3,?4) ON CONFLICT(kind,command,version) DO UPDATE SET payload=excluded.payload";
// A row over the limit is filtered out by SQLite, so it looks the same as an absent one;
// read_software_record has to ask again to tell them apart.
constexpr std::string_view kSelect =
    "SELECT payload FROM records WHERE kind=?1 AND command=?2 AND version=?3 AND length(payload)<=?4";
constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM records WHERE kind=?1 AND command=?2 AND version=?3)";
constexpr std::string_view kDelete = "DELETE FROM records WHERE kind=?1 AND command=?2 AND version=?3";

}  // namespace

// These texts are stored in the key, so changing one would leave existing rows unreachable.
std::string_view record_kind_text(RecordKind kind) {
  switch (kind) {
    case RecordKind::installation: return "installation";
    case RecordKind::preparation: return "preparation";
    case RecordKind::removal: return "removal";
    case RecordKind::switch_record: return "switch";
    case RecordKind::receipt: return "receipt";
  }
  return "installation";
}

// A removal keeps a receipt whole, and its bound leaves 65,536 bytes beyond the receipt's own:
// 16,842,752 less 16,777,216.
std::uint64_t record_writer_bound(RecordKind kind) {
  switch (kind) {
    case RecordKind::installation:
    case RecordKind::removal: return 16'842'752;
    case RecordKind::preparation: return 32'768;
    case RecordKind::switch_record: return 16'384;
    case RecordKind::receipt: return 16'777'216;
  }
  return 0;
}

std::uint64_t record_reader_bound(RecordKind kind) {
  // A switch row is read back only to finish the rollback that wrote it.
  return record_writer_bound(kind);
}

Result<RecordKey> software_record_key(const RecordRef& record) {
  if (!is_plain_name(record.command)) return record_inconsistent();
  if (record.kind == RecordKind::receipt) {
    if (!is_plain_name(record.version)) return record_inconsistent();
    return RecordKey{std::string(record_kind_text(record.kind)), record.command, record.version};
  }
  // A version given for a step kind is dropped: removal, "tool", "1.2" becomes ("removal", "tool",
  // ""), so a command has one such row whatever version it concerns.
  return RecordKey{std::string(record_kind_text(record.kind)), record.command, ""};
}

Result<void> recheck_software_records(const SoftwareRecords& store) {
  return begin_records_session(store.lock());
}

void close_software_records(SoftwareRecords& store) { store.database.reset(); }

Result<Statement> prepare_keyed_statement(sqlite3* db, std::string_view sql, const RecordKey& key) {
  Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(db, sql)));
  TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_text(1, key.kind)));
  TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_text(2, key.command)));
  TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_text(3, key.version)));
  return statement;
}

Result<bool> query_record_exists(const SoftwareRecords& store, const RecordRef& record) {
  const RecordKey key = TOLO_TRY(software_record_key(record));
  TOLO_TRY_VOID(recheck_software_records(store));
  Statement statement = TOLO_TRY(prepare_keyed_statement(store.connection(), kExists, key));
  const bool row = TOLO_TRY(map_sqlite_flag_error(statement.step()));
  // EXISTS yields one integer row even when nothing matches, so no row or another type is an
  // error, not a false.
  if (!row || sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER) return record_inconsistent();
  const bool exists = statement.column_int64(0) != 0;
  TOLO_TRY_VOID(map_sqlite_unit_error(statement.finish()));
  TOLO_TRY_VOID(recheck_software_records(store));
  return exists;
}

Result<bool> software_record_exists(int prefix, const RecordRef& record) {
  // Checked before opening, so a bad name is an error even where the prefix has no store.
  TOLO_TRY(software_record_key(record));
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  if (!store) return false;
  return query_record_exists(*store, record);
}

Result<void> write_software_record(int prefix, const RecordRef& record, std::string_view payload) {
  const RecordKey key = TOLO_TRY(software_record_key(record));
  if (payload.size() > record_writer_bound(record.kind)) return record_inconsistent();
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, true));
  if (!store) return record_inconsistent();
  const SoftwareWrite write = TOLO_TRY(begin_software_write(*store));
  {
    // The block ends the statement's life before finish_software_write, so this write has no
    // statement left open on the connection at that point.
    Statement statement = TOLO_TRY(prepare_keyed_statement(store->connection(), kUpsert, key));
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_blob(4, payload)));
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.run()));
  }
  TOLO_TRY_VOID(finish_software_write(*store, write));
  return recheck_software_records(*store);
}

Result<StoredRecord> read_software_record(int prefix, const RecordRef& record) {
  const RecordKey key = TOLO_TRY(software_record_key(record));
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  if (!store) return StoredRecord{};
  StoredRecord stored{true, std::nullopt};
  {
    Statement statement = TOLO_TRY(prepare_keyed_statement(store->connection(), kSelect, key));
    TOLO_TRY_VOID(map_sqlite_unit_error(
        statement.bind_int64(4, static_cast<std::int64_t>(record_reader_bound(record.kind)))));
    if (TOLO_TRY(map_sqlite_flag_error(statement.step()))) {
      if (sqlite3_column_type(statement.get(), 0) != SQLITE_BLOB &&
          sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT)
        return record_inconsistent();
      stored.payload = statement.column_bytes(0);
    }
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.finish()));
  }
  // No payload can mean absent or too long: a switch row of 16,385 bytes misses the select but
  // still exists, so it is refused rather than reported as missing.
  if (!stored.payload && TOLO_TRY(query_record_exists(*store, record))) return record_inconsistent();
  TOLO_TRY_VOID(recheck_software_records(*store));
  return stored;
}

Result<std::vector<std::string>> list_receipt_versions(int prefix, std::string_view command) {
  if (!is_plain_name(command)) return record_inconsistent();
  std::vector<std::string> versions;
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  if (!store) return versions;
  {
    Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(
        store->connection(), "SELECT version FROM records WHERE kind='receipt' AND command=?1 ORDER BY version")));
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_text(1, command)));
    while (TOLO_TRY(map_sqlite_flag_error(statement.step()))) {
      if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) return record_inconsistent();
      versions.push_back(statement.column_bytes(0));
      // One unfit version fails the whole listing, so a caller gets plain names or an error, not a
      // shortened list.
      if (!is_plain_name(versions.back())) return record_inconsistent();
    }
  }
  TOLO_TRY_VOID(recheck_software_records(*store));
  return versions;
}

Result<void> delete_software_record(int prefix, const RecordRef& record) {
  const RecordKey key = TOLO_TRY(software_record_key(record));
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, true));
  if (!store) return record_inconsistent();
  const SoftwareWrite write = TOLO_TRY(begin_software_write(*store));
  {
    Statement statement = TOLO_TRY(prepare_keyed_statement(store->connection(), kDelete, key));
    // The number of rows removed is not looked at, so deleting an absent row succeeds and the call
    // can be repeated.
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.run()));
  }
  TOLO_TRY_VOID(finish_software_write(*store, write));
  return recheck_software_records(*store);
}

}  // namespace tolo
