#pragma once
// The rows of the software store's records table: the step records of an
// installation, a removal, an exposure switch or a rollback (one row per
// command each) and the receipts of installed versions (one per command and
// version). The key and its rules, the payload bounds of each kind, and the
// writing, reading, existence and deletion of a row. The store is opened for
// each access, re-checked after its statements and closed again; nothing is
// cached. Every failure of its own is the software catch-all error (with the
// SQLite error as source where a statement failed); the opener's errors
// pass through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "software/prefix/software_error.hpp"
#include "software/store/software_store.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo {

enum class RecordKind : std::uint8_t { installation, preparation, removal, switch_record, receipt };

// "installation", "preparation", "removal", "switch", "receipt".
std::string_view record_kind_text(RecordKind kind);

// The most bytes a writer stores and a reader selects, by kind (inclusive).
std::uint64_t record_writer_bound(RecordKind kind);
std::uint64_t record_reader_bound(RecordKind kind);

// What names one record: its kind and command, and a receipt's version.
struct RecordRef {
  RecordKind kind = RecordKind::installation;
  std::string command;
  std::string version;  // receipts only
};

// (kind text, command, version), the version empty for the step kinds.
struct RecordKey {
  std::string kind;
  std::string command;
  std::string version;
};

// The command must be a plain name, and a receipt's version too.
Result<RecordKey> software_record_key(const RecordRef& record);

// The adapters that pass a statement's result through or give the
// catch-all error carrying the failed SQLite call (software_sqlite_error).
template <class T>
Result<T> map_sqlite_error(SqliteResult<T> result) {
  if (!result) return std::unexpected(software_sqlite_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}
inline Result<std::int64_t> map_sqlite_count_error(SqliteResult<std::int64_t> r) { return map_sqlite_error(std::move(r)); }
inline Result<bool> map_sqlite_flag_error(SqliteResult<bool> r) { return map_sqlite_error(std::move(r)); }
inline Result<void> map_sqlite_unit_error(SqliteResult<void> r) { return map_sqlite_error(std::move(r)); }

// Re-verifies the store's held files (begin_records_session).
Result<void> recheck_software_records(const SoftwareRecords& store);

// Closes the connection, then lets go of the records lock.
void close_software_records(SoftwareRecords& store);

// Whether the row exists, on an open store.
Result<bool> query_record_exists(const SoftwareRecords& store, const RecordRef& record);
// The same on the store of the prefix open at `prefix`; false without one.
Result<bool> software_record_exists(int prefix, const RecordRef& record);

// Upserts the payload (refused above the kind's writer bound before the store
// is opened), as one statement, then re-checks the store.
Result<void> write_software_record(int prefix, const RecordRef& record, std::string_view payload);

// A record's payload as stored: none when the row is absent, whether the
// prefix has a store at all. A row longer than the kind's reader bound is the
// catch-all error, never read into memory.
struct StoredRecord {
  bool store_present = false;
  std::optional<std::string> payload;
};
Result<StoredRecord> read_software_record(int prefix, const RecordRef& record);

// The versions of `command` that have a receipt, ascending by bytes; none
// without a store.
Result<std::vector<std::string>> list_receipt_versions(int prefix, std::string_view command);

// Removes the row if there is one.
Result<void> delete_software_record(int prefix, const RecordRef& record);

// Runs one constant statement with the key bound as ?1, ?2, ?3.
Result<Statement> prepare_keyed_statement(sqlite3* db, std::string_view sql, const RecordKey& key);

}  // namespace tolo
