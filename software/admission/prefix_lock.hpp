#pragma once
// The writer lock of a prefix: an exclusive, never-waiting flock on
// "target.lock" in the prefix's ".olvent-software" directory, with the
// identities of the prefix and of that directory as they were when it was
// taken. Directories can be moved or replaced under an advisory lock, so
// every step that relies on the lock re-checks those identities first.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "software/records/operation_records.hpp"
#include "storage/fs/identity.hpp"
#include "storage/lock/target_lock.hpp"

namespace tolo {

// A locked prefix, owned by the command that locked it; dropping it
// releases the lock.
struct SoftwarePrefix {
  std::string path;
  TargetLock lock;
  Identity prefix_identity;
  Identity control_identity;
};

// Opens the prefix (which must exist), creates ".olvent-software" in it when
// missing (and syncs the prefix), checks that directory's contents, takes
// the lock and proves that the prefix and the directory are still the ones
// it opened. A busy lock is lock_unavailable at once.
Result<SoftwarePrefix> lock_software_prefix(std::string_view prefix_path);

// The prefix and ".olvent-software" opened again by path are the locked
// ones, the directory holds only the store's files, and "target.lock" is
// still the held file.
Result<void> recheck_locked_prefix(const SoftwarePrefix& prefix);

// recovery_required "a software operation is pending; a new plan cannot
// recover or replace its recorded operation" when the prefix's store holds
// a record other than a receipt or an active operation other than
// `expected`. A missing prefix passes.
Result<void> refuse_pending_software_operation(std::string_view command, std::string_view prefix_path,
                                               const std::optional<operation::Binding>& expected);

}  // namespace tolo
