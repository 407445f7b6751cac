#pragma once
// The forward store: the records store of a target, "records.sqlite3" in
// the directory "forward" of the target's control directory. The forward
// configuration engine records each operation and every file change in it
// before it touches a file. Opening it takes the target lock and the store
// lock, admits only the store's own files in "forward", and creates or
// verifies the schema; the store is bound to the target root by identity.
//
// Almost every failure is the forward engine's catch-all error
// (recovery_required); the target lock's and the records opener's errors
// pass through unchanged.

#include <sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/entry_walker.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/target.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/lock/target_lock.hpp"
#include "storage/records/records_database.hpp"

namespace tolo {

// The store's directory under the control directory, and the only files it
// may hold.
inline constexpr std::string_view kForwardStoreDirectory = "forward";
inline constexpr std::array<std::string_view, 3> kForwardStoreFiles = {"records.lock", "records.sqlite3-journal",
                                                                       "records.sqlite3"};

// An open forward store, held for a whole forward run. The root and the
// control directory are registered as held roots (held_root.hpp) for its
// life: every link-free walk and stable read beneath them starts from the
// directories held. Dropping it closes the connection, releases
// "records.lock", closes the directories and releases the target lock, in
// that order.
class ForwardStore {
 public:
  ForwardStore(std::string root_path, std::string control_name, TargetLock target_lock, RecordsDatabase database,
               Identity root_identity, Identity control_identity, UniqueFd root, UniqueFd control,
               HeldRoot held_root, HeldRoot held_control);
  ForwardStore(ForwardStore&&) noexcept = default;
  ForwardStore& operator=(ForwardStore&&) = delete;
  ForwardStore(const ForwardStore&) = delete;
  ForwardStore& operator=(const ForwardStore&) = delete;
  ~ForwardStore();

  const std::string& root_path() const { return root_path_; }
  const std::string& control_name() const { return control_name_; }
  const TargetLock& target_lock() const { return target_lock_; }
  const RecordsDatabase& database() const { return database_; }
  sqlite3* connection() const { return database_.connection(); }
  const Identity& root_identity() const { return root_identity_; }
  const Identity& control_identity() const { return control_identity_; }
  // The target root: the anchor of every recorded change path.
  int root_fd() const { return root_.get(); }
  // The control directory: the anchor of "journal.json" and "transaction".
  int control_fd() const { return control_.get(); }
  // The directories beneath the target root through which its entries are
  // observed and changed, the last path's held open for the next.
  EntryWalker& target_entries() const { return *target_entries_; }

 private:
  std::string root_path_;
  std::string control_name_;
  TargetLock target_lock_;
  RecordsDatabase database_;
  Identity root_identity_;
  Identity control_identity_;
  UniqueFd root_;
  UniqueFd control_;
  std::unique_ptr<EntryWalker> target_entries_;  // beneath root_
  HeldRoot held_root_;
  HeldRoot held_control_;
};

// Opens the forward store of `target`. `control_name` is the control
// directory name the caller's plan carries; it must be one plain name and
// name the target's control directory. Creates the control directory (mode
// 0700) and "forward" when missing, takes the target lock, opens the store
// as a writer, creates an empty store at version 1 with its owner row or
// verifies an existing one (version 1 or 2), and finally re-checks the
// held directories.
// A store that cannot be opened is refused with its error, the message
// going on with what gets past it (unopenable_store_note): "; the forward
// store {path} cannot be opened: {cause}; recover-operation --target
// {target} --json moves it aside, ..." and what then follows.
Result<ForwardStore> open_forward_store(const ResolvedTarget& target, std::string_view control_name);

// The store's database in "forward" (or `directory`) under the control
// directory `control`, with its schema created or verified against the
// target root's identity.
Result<RecordsDatabase> open_forward_records(int control, const Identity& root_identity,
                                             std::string_view directory = kForwardStoreDirectory);

// The forward store of `target` opened only to read, for planning: nothing
// is created, the target lock is not taken, and "records.lock" is held
// shared (never waited for) for the handle's life. None when the target has
// no store yet (no control directory, no "forward", no database file, or an
// empty one). Without "records.lock" it reads unlocked while none appears.
// A store that is not this target's, or not of this schema, is the
// catch-all, named as when opened to write.
Result<std::optional<RecordsDatabase>> open_forward_records_to_read(const ResolvedTarget& target);

// The store's header, schema texts and owner row: true for an empty file
// (nothing created yet), false for a store of version 1 or 2 bound to
// `root_identity`; the catch-all for anything else. Changes nothing.
Result<bool> check_forward_schema(sqlite3* connection, const Identity& root_identity);

// Creates an empty store's schema and owner row in one transaction, or
// verifies an existing store: application id "QAFW", user_version 1 or 2,
// exactly the four schema texts of that version, and an owner row holding
// the root's [device,inode]. Sets the rollback-journal mode DELETE and the
// durability pragmas, then re-checks the store's files.
Result<void> verify_or_create_forward_schema(const RecordsDatabase& database, const Identity& root_identity);

// SQLite's own check of every page and index of the store. A finding is
// the catch-all met as SQLite's "database disk image is malformed", which
// proves the store damaged; a failed read proves nothing.
Result<void> check_forward_integrity(const RecordsDatabase& database);

// Moves a version-1 operations table to version 2 (phase 'prepared' added)
// and sets user_version 2. Runs inside the caller's "BEGIN IMMEDIATE"
// transaction, which the caller ends with finish_transaction.
Result<void> migrate_forward_operations_table(sqlite3* connection);

// Ends a write transaction: COMMIT and a session re-check when the body
// succeeded; otherwise ROLLBACK (its own failure ignored) and the body's
// error.
Result<void> commit_forward_transaction(const RecordsDatabase& database);
template <class T>
Result<T> finish_transaction(const RecordsDatabase& database, Result<T> body) {
  if (!body) {
    sqlite3_exec(database.connection(), "ROLLBACK", nullptr, nullptr, nullptr);
    return body;
  }
  TOLO_TRY_VOID(commit_forward_transaction(database));
  return body;
}

// Proves that the target root, re-opened by path, and the control
// directory, re-opened beneath it, are still the directories the store
// opened, and that the target lock is unchanged. Every forward step runs it
// before it trusts the store's descriptors.
Result<void> recheck_held_directory(const ForwardStore& store);

// The forward catch-all error with a failed SQLite call as its source.
ProviderError forward_error_from_sqlite(const SqliteError& error);
// The same, as the failure a result returns.
inline std::unexpected<ProviderError> forward_sqlite_failure(const SqliteError& error) {
  return std::unexpected(forward_error_from_sqlite(error));
}

// What is wrong with a store its opener refused: the refusal's cause.
std::string unopenable_store_cause(const ProviderError& error);

// What stopped a read of the store at `store` that failed with `error`:
// unopenable_store_cause, followed by the failed call's own path and error
// when it names another path than the store's, or replaced by the call's
// words when it names the store's.
std::string unread_store_cause(const ProviderError& error, std::string_view store);

// Read as planning reads it: the note that would follow the refusal of the
// store of `target` that cannot be opened; none when it opens, is absent, is
// busy, could not be read for a cause that proves no damage, or the target
// cannot be read (the command then meets that itself).
std::optional<std::string> unopenable_store_way_out(const ResolvedTarget& target);

// Ends the store's life (the same as dropping it).
void close_forward_store(ForwardStore store);

}  // namespace tolo
