#pragma once
// The software store: the records store of a prefix, "records.sqlite3" in
// the prefix's ".olvent-software" directory. Readers share "records.lock"
// and may find no store at all; a writer holds it exclusively, creates the
// store when missing and upgrades a version-1 store to version 2. The store
// is bound to the prefix directory by identity through its owner row.
//
// A command that holds a prefix's writer lock also holds the prefix's store
// (HeldSoftwareStore) from then until it ends: every open of that store in
// the process is served by the one held connection, so the writer never lets
// go of "records.lock" between its steps and no other process can take it
// in between.
//
// Every failure of its own is the software catch-all error; the records
// opener's errors pass through unchanged.

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/records/records_database.hpp"

namespace tolo {

// An open software store and its schema version (1 or 2) as the opener
// found or left it; a writer always leaves 2. Dropping the last handle on a
// connection closes it and then releases "records.lock"; a handle served by
// a held store shares the held connection, which stays open.
struct SoftwareWriteState;
struct SoftwareRecords {
  std::shared_ptr<RecordsDatabase> database;
  int schema_version = 0;
  // What the held store serving this handle knows of its writes; none for
  // a store opened on its own.
  std::shared_ptr<SoftwareWriteState> writes;

  sqlite3* connection() const { return database->connection(); }
  const RecordsLock& lock() const { return database->lock(); }
};

// Opens the software store of the prefix open at `prefix`. A reader gets
// none when there is nothing to read (no ".olvent-software", no database
// file, or an empty one) and creates nothing; a writer always gets the store
// or an error. Refuses a prefix holding an entry named ".olvent-software-"
// followed by anything, a store directory holding anything but the store's
// own files, a journal without its database (reader), and a database whose
// header, schema or owner row are not the software store's.
Result<std::optional<SoftwareRecords>> open_software_records(int prefix, bool writer);

// Creates (writer, empty database) or checks the schema and owner row, and
// upgrades a version-1 store when writing. Gives the schema version, or
// none when a reader finds an empty database.
Result<std::optional<int>> ensure_software_schema(sqlite3* connection, int prefix, bool writer);

// The store of a locked prefix, open as a writer ("records.lock" held
// exclusively) for as long as this value lives. Nothing is created or
// upgraded by holding: a prefix without a store holds none until the first
// writer open creates it, and an empty database or a version-1 store stays
// as it is until a writer open needs it current. A transaction a killed run
// left half written is rolled back by the held connection's first read,
// once the store directory has passed every check (nothing but the store's
// own files, no journal without its database). Move-only; one per prefix.
class HeldSoftwareStore {
 public:
  HeldSoftwareStore();
  HeldSoftwareStore(HeldSoftwareStore&& other) noexcept;
  HeldSoftwareStore& operator=(HeldSoftwareStore&& other) noexcept;
  HeldSoftwareStore(const HeldSoftwareStore&) = delete;
  HeldSoftwareStore& operator=(const HeldSoftwareStore&) = delete;
  ~HeldSoftwareStore();

  struct State;

 private:
  friend Result<HeldSoftwareStore> hold_software_store(int prefix);
  void release() noexcept;
  std::unique_ptr<State> state_;
};

// Holds the store of the prefix open at `prefix`, whose writer lock the
// caller holds. Refuses what a writer's open refuses, without creating or
// upgrading anything.
Result<HeldSoftwareStore> hold_software_store(int prefix);

// Whether the directory open at `prefix` may have a store: its
// ".olvent-software" holds the database or its journal, or cannot be
// examined. Looks at names only; nothing is opened or locked.
bool software_store_may_exist(int prefix);

// A record write made durable together with the next one instead of on its
// own. Every commit of the store costs several flushes; two writes with
// nothing done on the disk between them need not pay twice, because a stop
// before the one commit leaves what a stop before the first write left, and
// a stop after it what a stop after the second left.
//
// deferred_software_write runs `write`, whose one record write on the held
// store of the prefix open at `prefix` is left in an open transaction; the
// next record write (a single statement or a transaction of its own)
// commits both, and so does the end of the held store. The caller makes
// sure that nothing changes on the disk before that next write, since
// until then the deferred one is not durable. Without a held store (no
// prefix lock) the write is durable at once, as every other write.
Result<void> deferred_software_write(int prefix, const std::function<Result<void>()>& write);

// Commits what deferred writes left open on the held store of the prefix
// open at `prefix` (and cancels a deferral not yet used): for a caller
// about to change the disk. Nothing to do without one.
Result<void> commit_deferred_software_writes(int prefix);

// Around the statement of a single record write on a writer's store: the
// write joins a transaction a deferred write left open, or begins one when
// it is itself deferred; finish_software_write commits an open transaction
// unless this write is deferred.
struct SoftwareWrite {
  bool deferred = false;
};
Result<SoftwareWrite> begin_software_write(const SoftwareRecords& store);
Result<void> finish_software_write(const SoftwareRecords& store, SoftwareWrite write);

// "BEGIN IMMEDIATE" for a writer that commits a transaction of its own,
// unless a deferred write left one open, which it then joins (and commits,
// or rolls back with it on failure).
Result<void> begin_software_transaction(const SoftwareRecords& store);

// Rollback-journal mode DELETE (the answer must be "delete"),
// synchronous=EXTRA and max_page_count=65536.
Result<void> apply_durability_pragmas(sqlite3* connection);

}  // namespace tolo
