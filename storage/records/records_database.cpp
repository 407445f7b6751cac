/*
 * Opens SQLite connections for a records store and ties each to a share of the store's lock. Both
 * ways of opening, through the records file-access layer or on a copy of the bytes in memory, wrap
 * the raw handle in a RecordsDatabase at once and then pass it through the same configuration. A
 * failure at any step returns the store's own error with the SQLite cause attached, and the
 * wrapper closes the handle on the way out.
 */
#include "storage/records/records_database.hpp"

#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "storage/records/damage_proof.hpp"
#include "storage/records/records_vfs.hpp"

namespace tolo {

RecordsDatabase::RecordsDatabase(RecordsDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), lock_(std::move(other.lock_)) {}

RecordsDatabase& RecordsDatabase::operator=(RecordsDatabase&& other) noexcept {
  if (this != &other) {
    // The old connection must go before its handle is overwritten, or it would leak. Without the
    // self-check above, this would close the very connection being assigned.
    close();
    db_ = std::exchange(other.db_, nullptr);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void RecordsDatabase::close() {
  // An open transaction is rolled back by the close; a failure to close is
  // of no further use to anyone.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
  // Let go only after the connection, so that the lock is still held while SQLite rolls back and
  // closes its files.
  lock_.reset();
}

namespace {

// A system call of the file-access layer that failed proves nothing about
// the store: it is named after the store's own sentence.
std::unexpected<ProviderError> connection_failure(const RecordsConnectionParameters& parameters,
                                                  const SqliteError& error) {
  ProviderError failed = parameters.store_error().with_source(error.cause());
  if (error.system_error != 0 && !error.directory.empty()) {
    failed.add(fmt::format("{}: {}", error.directory, errno_text(error.system_error)));
    failed.failed_call = {error.system_error};
  }
  return std::unexpected(with_failure(std::move(failed), sqlite_result(error.code)));
}

Result<void> configure_connection(sqlite3* db, const RecordsConnectionParameters& parameters);

}  // namespace

Result<RecordsDatabase> open_records_connection(RecordsLockRef lock, bool writer,
                                                const RecordsConnectionParameters& parameters) {
  const std::string name = lock->token() + "/" + std::string(kRecordsDatabaseName);
  // SQLite does no locking of its own for this connection, so two threads must not use it at the
  // same time.
  const int flags = (writer ? parameters.writer_open_flags : parameters.reader_open_flags) | SQLITE_OPEN_NOMUTEX;

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, kRecordsVfsName);
  // Wrapped before `rc` is looked at, because sqlite3_open_v2 usually hands out a handle even when
  // it fails, and that handle has to be closed. `lock` is empty from here on.
  RecordsDatabase database(raw, std::move(lock));
  if (rc != SQLITE_OK) return connection_failure(parameters, sqlite_error(raw, rc));
  TOLO_TRY_VOID(configure_connection(database.connection(), parameters));
  return database;
}

Result<RecordsDatabase> open_records_image(RecordsLockRef lock, std::string_view image,
                                           const RecordsConnectionParameters& parameters) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  RecordsDatabase database(raw, std::move(lock));
  if (rc != SQLITE_OK) return connection_failure(parameters, sqlite_error(raw, rc));
  sqlite3* db = database.connection();
  // sqlite3_malloc64 returns null for a size of zero, which would pass for lack of memory, so an
  // empty image asks for one byte.
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.empty() ? 1 : image.size()));
  if (bytes == nullptr) return connection_failure(parameters, SqliteError{SQLITE_NOMEM, "out of memory"});
  std::memcpy(bytes, image.data(), image.size());
  // SQLite owns the copy from here, and frees it with the connection.
  const int loaded = sqlite3_deserialize(db, "main", bytes, static_cast<sqlite3_int64>(image.size()),
                                         static_cast<sqlite3_int64>(image.size()),
                                         SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  // Nothing is freed here: with the free-on-close flag, sqlite3_deserialize releases the buffer
  // itself when it fails.
  if (loaded != SQLITE_OK) return connection_failure(parameters, sqlite_error(db, loaded));
  TOLO_TRY_VOID(configure_connection(db, parameters));
  return database;
}

namespace {

Result<void> configure_connection(sqlite3* db, const RecordsConnectionParameters& parameters) {
  auto failure = [&](const SqliteError& error) { return connection_failure(parameters, error); };

  // Set first, so that a failure of the later steps is reported with its extended code.
  if (int set = sqlite3_extended_result_codes(db, 1); set != SQLITE_OK) return failure(sqlite_error(db, set));
  if (int set = sqlite3_busy_timeout(db, 5000); set != SQLITE_OK) return failure(sqlite_error(db, set));

  for (auto [option, value] : {std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}}) {
    // SQLite writes the setting now in force here. The start value -1 equals neither wanted value,
    // so a switch that leaves it untouched counts as a failure.
    int applied = -1;
    const int set = sqlite3_db_config(db, option, value, &applied);
    if (set != SQLITE_OK) return failure(sqlite_error(db, set));
    if (applied != value) return failure(SqliteError{SQLITE_ERROR, "a database configuration switch did not apply"});
  }

  const std::array<std::pair<int, int>, 7> limits = {{
      {SQLITE_LIMIT_LENGTH, parameters.length_limit},
      {SQLITE_LIMIT_SQL_LENGTH, 65'536},
      {SQLITE_LIMIT_COLUMN, 16},
      {SQLITE_LIMIT_EXPR_DEPTH, 100},
      {SQLITE_LIMIT_ATTACHED, 0},
      {SQLITE_LIMIT_TRIGGER_DEPTH, 0},
      {SQLITE_LIMIT_WORKER_THREADS, 0},
  }};
  for (auto [limit, value] : limits) {
    sqlite3_limit(db, limit, value);
    // sqlite3_limit reports no error and quietly lowers a value above the compiled-in maximum. A
    // negative argument only reads the limit: if 16 columns were asked for and the library allows
    // 10, this reads 10 and the open fails.
    if (sqlite3_limit(db, limit, -1) != value)
      return failure(SqliteError{SQLITE_ERROR, "a connection limit could not be set"});
  }

  // With mapping off, pages are read through the file-access layer's read calls, and temporary
  // tables make no files. A negative cache size counts KiB, so -2048 is 2 MiB.
  if (auto set = execute_batch(db, "PRAGMA mmap_size=0; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-2048;"); !set)
    return failure(set.error());
  return {};
}

}  // namespace

}  // namespace tolo
