/*
 * Brings an operation to the staged state from whichever step an earlier run reached. The journal,
 * or else the recorded entries, are proved first; then the transaction directory is opened or
 * made, its identity is written to the operation's row, and the journal is published last through
 * converge_entry. The journal, the row's stage and the directory's identity together tell which
 * steps are done, so their order matters: a stage recorded without a journal is a state the next
 * run can take up.
 */
#include "forward/staging/transaction_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "forward/readers/recorded_changes.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/records/journal_text.hpp"
#include "forward/staging/convergence.hpp"
#include "forward/store/identity_pair.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

namespace {

// Callers read errno straight after a failed open. Only ENOENT means that nothing stands under the
// name; a link or a plain file there fails with another error and is never replaced by a new
// directory. Passing data() is sound because the view covers a string literal, which ends in a
// null.
UniqueFd open_transaction(int control_fd) {
  return UniqueFd(
      ::openat(control_fd, kTransactionDirectory.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A staged operation whose journal is gone (removed by hand) may have
// changed any of its entries before it stopped, and nothing but its records
// is left to tell its writes from anyone else's: each entry must hold its
// recorded before-state or exactly the image the operation writes there,
// as convergence proves it, beneath the parents recorded for it. An entry
// holding neither is the forward catch-all; the apply's own step before the
// stage names it (refit_edited_files).
Result<void> compare_staged_entries(const ForwardStore& store, std::string_view operation_id) {
  for (const RecordedChange& change : TOLO_TRY(load_recorded_metadata(store.database(), operation_id))) {
    TOLO_TRY_VOID(recheck_held_directory(store));
    const Observation now = TOLO_TRY(store.target_entries().observe(change.path));
    TOLO_TRY_VOID(check_recorded_parents(change.before, now.parents));
    // For a change that creates a file, an absent entry passes the first test and a file holding
    // the image passes the second. For a removal, the entry may still be as recorded or already
    // absent.
    if (now.file != change.before.file && !stamp_matches_after(now.file, change.after)) return configuration_changed();
  }
  return {};
}

}  // namespace

Result<void> require_staged_transaction(const ForwardStore& store, const Identity& staged) {
  // Opened by name again because a descriptor held since staging keeps referring to the old
  // directory even after another has been put under the name.
  const UniqueFd again = open_transaction(store.control_fd());
  if (!again) return entry_call_failed(errno, store.control_fd(), kTransactionDirectory);
  if (TOLO_TRY(stat_open_descriptor(again.get())) != staged) return configuration_changed();
  return {};
}

Result<bool> directory_is_empty(int dir_fd) {
  auto listing = DirectoryListing::open(dir_fd);
  if (!listing) return std::unexpected(forward_error_on(listing.error().value(), dir_fd));
  auto next = listing->next();
  if (!next) return std::unexpected(forward_error_on(next.error().value(), dir_fd));
  return !next->has_value();
}

Result<void> require_empty_transaction(int dir_fd) {
  auto listing = DirectoryListing::open(dir_fd);
  if (!listing) return std::unexpected(forward_error_on(listing.error().value(), dir_fd));
  auto next = listing->next();
  if (!next) return std::unexpected(forward_error_on(next.error().value(), dir_fd));
  if (!next->has_value()) return {};
  return std::unexpected(forward_staging_in_the_way(dir_fd, **next, "a file"));
}

Result<UniqueFd> stage_forward_transaction(const ForwardStore& store, const OperationRow& row) {
  TOLO_TRY_VOID(recheck_held_directory(store));
  const Journal expected = expected_journal(row.admission);
  const std::optional<Journal> published = TOLO_TRY(decode_transaction_journal(store));
  // A matching journal is enough here: the operation may already have changed some of its entries,
  // so they are not compared with their before-states.
  if (published) {
    if (!journals_equal(*published, expected)) return configuration_changed();
  } else if (!row.stage) {
    // Neither staged nor published, the operation has not begun to change its entries, so only the
    // before-states are accepted, not the images.
    TOLO_TRY_VOID(compare_recorded_before_states(store, row.admission.operation_id));
  } else {
    TOLO_TRY_VOID(compare_staged_entries(store, row.admission.operation_id));
  }

  // With no journal published, every recorded entry was just proved to hold
  // its before-state or its image, whole, so nothing the recorded directory
  // held can matter any more (an image staged there and never renamed is
  // staged again from the store): one removed by hand, or left empty in its
  // place, is staged anew.
  UniqueFd transaction = open_transaction(store.control_fd());
  if (!transaction) {
    // A missing directory is made anew unless the row has a stage and the journal is published;
    // then the recorded directory is still required, and its absence is an error.
    if (errno != ENOENT || (row.stage && published)) return entry_call_failed(errno, store.control_fd(), kTransactionDirectory);
    if (int err = make_directory(store.control_fd(), kTransactionDirectory, 0777); err != 0)
      return entry_call_failed(err, store.control_fd(), kTransactionDirectory);
    // The new name is made durable in the control directory before its identity goes into the row.
    TOLO_TRY_VOID(sync_directory(store.control_fd()));
    transaction = open_transaction(store.control_fd());
    if (!transaction) return entry_call_failed(errno, store.control_fd(), kTransactionDirectory);
  }
  const Identity identity = TOLO_TRY(stat_open_descriptor(transaction.get()));
  if (row.stage) {
    // Say the row records A and the name now leads to B: with a journal this is refused; without
    // one, B must be empty and then takes A's place in the row. When the identities agree,
    // emptiness is not asked for, since a stopped run may have left a staged image there.
    if (*row.stage != identity) {
      if (published) return configuration_changed();
      TOLO_TRY_VOID(require_empty_transaction(transaction.get()));
      TOLO_TRY_VOID(replace_operation_stage(store.database(), row.admission.operation_id, *row.stage, identity));
    }
  } else {
    TOLO_TRY_VOID(require_empty_transaction(transaction.get()));
    // Done before the journal is published; a run stopped in between finds the stage set and no
    // journal, and goes through compare_staged_entries.
    TOLO_TRY_VOID(record_operation_stage(store.database(), row.admission.operation_id, identity));
  }
  if (published) return transaction;

  const std::string bytes = TOLO_TRY(canonical_json(journal_to_json(expected)));
  // Looks again, since a journal may have appeared after the first read; the absence proved here
  // is also the before-state handed to converge_entry.
  const Observation before = TOLO_TRY(observe_entry_stably(store.control_fd(), kJournalName));
  if (before.file) return configuration_changed();
  const DesiredFile image = TOLO_TRY(make_desired_file(bytes, 0600));
  TOLO_TRY_VOID(converge_entry(store.control_fd(), transaction.get(), kJournalStagingName,
                               EntryChange{kJournalName, before, &image}));
  TOLO_TRY_VOID(recheck_held_directory(store));
  return transaction;
}

// Works as a compare-and-swap: the old identity is part of the WHERE clause, so if the row's stage
// is no longer `recorded`, no row matches and the replacement is refused.
Result<void> replace_operation_stage(const RecordsDatabase& database, std::string_view operation_id,
                                     const Identity& recorded, const Identity& stage) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  const std::string before = TOLO_TRY(encode_identity_pair(recorded));
  const std::string encoded = TOLO_TRY(encode_identity_pair(stage));
  auto update = Statement::prepare(database.connection(),
                                   "UPDATE operations SET stage=?1 WHERE id=?2 AND stage=?3 AND phase IN "
                                   "('prepared','applying','finishing') AND active=1");
  if (!update) return std::unexpected(forward_error_from_sqlite(update.error()));
  // All three binds run before the first result is looked at; the earliest failure in the list is
  // the one returned.
  for (auto bound : {update->bind_blob(1, encoded), update->bind_text(2, operation_id), update->bind_blob(3, before)})
    if (!bound) return std::unexpected(forward_error_from_sqlite(bound.error()));
  if (auto ran = update->run(); !ran) return std::unexpected(forward_error_from_sqlite(ran.error()));
  // sqlite3_changes reports on the latest completed update of this connection, so it is read
  // before any other statement runs.
  if (sqlite3_changes(database.connection()) != 1) return configuration_changed();
  return {};
}

// The `stage IS NULL` condition keeps a recorded identity from being overwritten. Calling this
// twice for one operation is therefore refused the second time, which is why
// stage_forward_transaction calls it only when the row has no stage.
Result<void> record_operation_stage(const RecordsDatabase& database, std::string_view operation_id,
                                    const Identity& stage) {
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  const std::string encoded = TOLO_TRY(encode_identity_pair(stage));
  auto update = Statement::prepare(database.connection(),
                                   "UPDATE operations SET stage=?1 WHERE id=?2 AND stage IS NULL AND phase IN "
                                   "('prepared','applying')");
  if (!update) return std::unexpected(forward_error_from_sqlite(update.error()));
  if (auto bound = update->bind_blob(1, encoded); !bound) return std::unexpected(forward_error_from_sqlite(bound.error()));
  if (auto bound = update->bind_text(2, operation_id); !bound)
    return std::unexpected(forward_error_from_sqlite(bound.error()));
  if (auto ran = update->run(); !ran) return std::unexpected(forward_error_from_sqlite(ran.error()));
  // Zero rows means the operation is unknown, already staged or in another phase; these are not
  // told apart.
  if (sqlite3_changes(database.connection()) != 1) return configuration_changed();
  return {};
}

}  // namespace tolo::forward
