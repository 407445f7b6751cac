/*
 * Runs one query over a damaged store's database through the records file-access layer and copies
 * each row out before stepping on, so rows already read survive a later failure. Failures surface
 * only as `whole` left false, without an error code.
 */
#include "storage/records/records_salvage.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include "storage/fs/unique_fd.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/records_vfs.hpp"

namespace tolo {

SalvagedRows salvage_rows(int parent, std::string_view directory, std::string_view sql, int columns) {
  SalvagedRows salvaged;
  const std::string name(directory);
  UniqueFd held(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return salvaged;
  auto store = open_records_database(parent, directory, std::move(held), false, AbsentLockFile::ignored);
  if (!store) return salvaged;
  // The layer's name for the database, no path; the file is read as
  // immutable, so SQLite neither locks it nor looks for a journal.
  const std::string uri = fmt::format("file:{}/{}?immutable=1", (*store)->token(), kRecordsDatabaseName);
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kRecordsVfsName);
  sqlite3_stmt* stmt = nullptr;
  // SQL holding only a comment prepares successfully but yields a null statement, hence the extra
  // test.
  if (opened == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) == SQLITE_OK && stmt) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < columns; ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        // Fetched before the byte count, so that any conversion is already done; a zero-length
        // blob gives null.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        row.emplace_back(std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      }
      salvaged.rows.push_back(std::move(row));
    }
    // Three rows and then SQLITE_CORRUPT keep the three with false; no rows and then SQLITE_DONE
    // give true.
    salvaged.whole = rc == SQLITE_DONE;
  }
  // Reached after a failed open too, which can still leave a handle to close; both calls accept
  // null.
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return salvaged;
}

}  // namespace tolo
