#pragma once
// An open records store: its RecordsLock and the SQLite connection opened
// through the records file-access layer, set up the same way for both
// stores (flags, limits, pragmas).

#include <sqlite3.h>

#include <string_view>

#include "platform/errors.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo {

// What differs between the two stores when a connection is opened.
struct RecordsConnectionParameters {
  int writer_open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int reader_open_flags = SQLITE_OPEN_READONLY;
  int length_limit = 0;  // SQLITE_LIMIT_LENGTH
  // The store's catch-all error; every failure of the connection carries
  // it, with the SQLite error as its source.
  ProviderError (*store_error)() = nullptr;
};

// Move-only. Dropping it closes the connection first and then lets go of
// the RecordsLock, which unlocks "records.lock" once the last file the
// connection had open is closed too.
class RecordsDatabase {
 public:
  RecordsDatabase(RecordsDatabase&& other) noexcept;
  RecordsDatabase& operator=(RecordsDatabase&& other) noexcept;
  RecordsDatabase(const RecordsDatabase&) = delete;
  RecordsDatabase& operator=(const RecordsDatabase&) = delete;
  ~RecordsDatabase() { close(); }

  sqlite3* connection() const { return db_; }
  const RecordsLock& lock() const { return *lock_; }
  bool is_open() const { return db_ != nullptr; }
  // Closes the connection and releases the lock reference; idempotent.
  void close();

 private:
  friend Result<RecordsDatabase> open_records_connection(RecordsLockRef lock, bool writer,
                                                         const RecordsConnectionParameters& parameters);
  friend Result<RecordsDatabase> open_records_image(RecordsLockRef lock, std::string_view image,
                                                    const RecordsConnectionParameters& parameters);
  RecordsDatabase(sqlite3* db, RecordsLockRef lock) : db_(db), lock_(std::move(lock)) {}
  sqlite3* db_ = nullptr;
  RecordsLockRef lock_;
};

// Opens "<token>/records.sqlite3" through the file-access layer (the name
// is no path) without SQLite's own mutex, with extended result codes, a
// busy timeout of 5000 ms, trusted schema off and defensive mode on, the
// seven connection limits and the pragmas mmap_size=0, temp_store=MEMORY
// and cache_size=-2048. The store's schema step follows.
Result<RecordsDatabase> open_records_connection(RecordsLockRef lock, bool writer,
                                                const RecordsConnectionParameters& parameters);

// A reader's connection, set up the same way, to a copy in memory of the
// store's bytes (`image`), read-only; `lock` is held with it. For a reader
// that meets the journal a stopped writer left: it reads the store as the
// next writer will find it once that journal is played back, and writes
// nothing.
Result<RecordsDatabase> open_records_image(RecordsLockRef lock, std::string_view image,
                                           const RecordsConnectionParameters& parameters);

}  // namespace tolo
