#include "forward/executor/change_convergence.hpp"

#include <fcntl.h>

#include <string>

#include "forward/readers/operation_row.hpp"
#include "forward/staging/convergence.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/stable_read.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProviderError> changed() { return std::unexpected(forward_configuration_changed_error()); }

// The transaction directory, opened afresh, is still the one staged.
Result<void> require_same_transaction(const ForwardStore& store, const Identity& staged) {
  const UniqueFd again(
      ::openat(store.control_fd(), kTransactionDirectory.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!again) return std::unexpected(forward_error_from_errno(errno));
  if (TOLO_TRY(stat_open_descriptor(again.get())) != staged) return changed();
  return {};
}

}  // namespace

Result<void> converge_forward_operation(const ForwardStore& store, const ForwardRequest& request) {
  const std::optional<OperationRow> row = TOLO_TRY(load_operation_row(store.database(), request));
  if (!row || (row->phase != kPhaseApplying && row->phase != kPhaseFinishing)) return changed();
  const UniqueFd transaction = TOLO_TRY(stage_forward_transaction(store, *row));
  const Identity staged = TOLO_TRY(stat_open_descriptor(transaction.get()));
  const std::vector<ChangeRecord> changes = TOLO_TRY(load_recorded_changes(store.database(), request.operation_id));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const ChangeRecord& change = changes[i];
    TOLO_TRY_VOID(recheck_held_directory(store));
    TOLO_TRY_VOID(require_same_transaction(store, staged));
    const std::string staging_name = std::to_string(i);
    TOLO_TRY_VOID(converge_entry(store.root_fd(), transaction.get(), staging_name,
                                 EntryChange{change.path, change.before, change.image ? &*change.image : nullptr}));
  }
  return verify_changes_applied(store, changes);
}

Result<void> verify_changes_applied(const ForwardStore& store, const std::vector<ChangeRecord>& changes) {
  for (const ChangeRecord& change : changes) {
    TOLO_TRY_VOID(recheck_held_directory(store));
    const Observation now = TOLO_TRY(observe_entry_stably(store.root_fd(), change.path));
    TOLO_TRY_VOID(check_recorded_parents(change.before, now.parents));
    if (!stamp_matches_image(now.file, change.image ? &*change.image : nullptr)) return changed();
  }
  return {};
}

}  // namespace tolo::forward
