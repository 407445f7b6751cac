/*
 * Takes down what staging left in the control directory, once it is settled whose it is. A
 * published journal decides that by comparison with the one expected for the row; with none
 * published, the row's stage and the operations table decide. The directory goes first and the
 * journal last, so a run stopped between the two still finds the journal naming its operation and
 * carries on from there.
 */
#include "forward/staging/retirement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "forward/readers/transaction_journal.hpp"
#include "forward/records/journal_text.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProviderError> control_call_failed(int err, const ForwardStore& store, std::string_view name) {
  return std::unexpected(forward_error_at(err, store.control_fd(), name));
}

// The empty transaction directory of this operation removed; a directory
// already gone counts as removed.
Result<void> remove_transaction_directory(const ForwardStore& store, const OperationRow& row) {
  // A link or a plain file under the name makes the open fail with something other than ENOENT, so
  // it is reported and not taken for a directory already gone.
  UniqueFd transaction(
      ::openat(store.control_fd(), kTransactionDirectory.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!transaction) {
    if (errno == ENOENT) return {};
    return control_call_failed(errno, store, kTransactionDirectory);
  }
  // The identity is read from the open descriptor and must equal the row's stage; a row without a
  // stage cannot vouch for any directory found here.
  if (!row.stage || TOLO_TRY(stat_open_descriptor(transaction.get())) != *row.stage) return configuration_changed();
  TOLO_TRY_VOID(require_empty_transaction(transaction.get()));
  transaction.reset();
  if (int err = remove_empty_directory(store.control_fd(), kTransactionDirectory); err != 0)
    return control_call_failed(err, store, kTransactionDirectory);
  // Makes the removal durable before the caller unlinks the journal.
  return sync_directory(store.control_fd());
}

}  // namespace

Result<void> retire_transaction_directory(const ForwardStore& store, const OperationRow& row) {
  TOLO_TRY_VOID(recheck_held_directory(store));
  const std::optional<Journal> published = TOLO_TRY(decode_transaction_journal(store));
  if (published) {
    // Another operation's journal: its transaction directory is not ours.
    if (!journals_equal(*published, expected_journal(row.admission))) return {};
  } else {
    // Without a journal, a row that was never staged has no directory to claim.
    if (!row.stage) return {};
    TOLO_TRY_VOID(begin_records_session(store.database().lock()));
    // With the journal gone, the directory could be that of an operation still active, so a single
    // active row is enough to leave it standing.
    auto active = query_integer(store.connection(), "SELECT EXISTS(SELECT 1 FROM operations WHERE active=1)");
    if (!active) return std::unexpected(forward_error_from_sqlite(active.error()));
    if (*active != 0) return {};
  }
  TOLO_TRY_VOID(remove_transaction_directory(store, row));
  if (published)
    if (int err = remove_entry(store.control_fd(), kJournalName); err != 0) return control_call_failed(err, store, kJournalName);
  return sync_directory(store.control_fd());
}

}  // namespace tolo::forward
