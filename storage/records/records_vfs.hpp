#pragma once
// The SQLite file-access layer of the records stores. SQLite reaches a
// store's files only through it: the names it is given are "<token>/<file>",
// never paths, and it opens nothing but "records.sqlite3" and its rollback
// journal inside the held directory of the open store the token names,
// relative to that directory's descriptor and never through a symbolic link.
// Before every file operation it re-checks the held directory,
// "records.lock" and the file; it caps every file at 256 MiB, takes no
// byte-range locks (the flock of "records.lock" keeps processes apart) and
// offers no shared memory, memory mapping, WAL or temporary files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "storage/fs/sys_result.hpp"
#include "storage/records/records_lock.hpp"

namespace tolo {

inline constexpr const char* kRecordsVfsName = "qarn-records-v1";
inline constexpr std::string_view kRecordsDatabaseName = "records.sqlite3";
inline constexpr std::string_view kRecordsJournalName = "records.sqlite3-journal";

// Registers the layer with SQLite under its name, not as the default. The
// first call does the work; every call answers whether it succeeded.
bool register_records_vfs();

// The store and the file name behind a "<token>/<file>" name; the file must
// be the database, its journal, or the WAL or shared-memory name (which are
// resolved only so that their presence can be refused).
struct ResolvedRecordsPath {
  RecordsLockRef store;
  std::string file;
};
SysResult<ResolvedRecordsPath> resolve_vfs_path(std::string_view name);

// The status of a store file through the store's held directory, after
// proving "records.lock" unchanged: none when absent. A file already met
// must still have the identity it had then; a file met for the first time
// is remembered (a journal only after open_journal_file accepts it).
SysResult<std::optional<struct stat>> recheck_held_file(const RecordsLock& store, std::string_view file);

// Accepts a journal found on disk before this open used one only when it
// starts with the rollback-journal magic or with eight zero bytes (a short
// file counts as padded with zeros).
SysResult<void> open_journal_file(const RecordsLock& store, const Identity& identity);

// The system error that the last failed call into the layer on this thread
// failed with, and the path of the store directory it failed in; `err` is 0
// when that failure was the layer's own (a held file that changed, a size
// cap). For a caller that names the cause of an I/O error SQLite reports.
struct RecordsSystemFailure {
  int err = 0;
  std::string directory;
};
RecordsSystemFailure last_records_system_failure();
// How many calls into the layer have failed on this thread so far. SQLite
// passes over some failures (a failed unlock; a page its integrity check
// could not read, reported among its findings): the statement wrappers
// compare this before and after each call.
std::uint64_t records_layer_failure_count();

// Syncs the held directory after proving "records.lock" unchanged; a sync
// that fails gives its system error.
SysResult<void> sync_records_directory(const RecordsLock& store);

}  // namespace tolo
