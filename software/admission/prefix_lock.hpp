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
#include "software/prefix/prefix_directories.hpp"
#include "software/records/operation_records.hpp"
#include "software/store/software_store.hpp"
#include "storage/fs/identity.hpp"
#include "storage/lock/target_lock.hpp"

namespace tolo {

// A locked prefix, owned by the command that locked it, with its store held
// for as long as the lock; dropping it lets go of the store, then of the
// lock. The prefix and its ".olvent-software" are held open from before
// the lock on: everything the command does in the prefix starts from
// `root`, and `path` only names it (and is checked to lead to it).
struct SoftwarePrefix {
  std::string path;
  TargetLock lock;
  Identity prefix_identity;
  Identity control_identity;
  HeldSoftwareStore store;
  UniqueFd root;
  UniqueFd control;

  int fd() const { return root.get(); }
  PrefixAt at() const { return {path, root.get()}; }
};

// Opens the prefix (which must exist), creates ".olvent-software" in it when
// missing (and syncs the prefix), checks that directory's contents, takes
// the lock, proves that the prefix and the directory are still the ones it
// opened, and holds the prefix's store. A busy lock is lock_unavailable at
// once; nothing reads the store before the lock is held.
Result<SoftwarePrefix> lock_software_prefix(std::string_view prefix_path);

// The locked directory, renamed to `new_path` by its holder, named by that
// path from now on: its lock and its store stay held throughout, and the
// identities are proved unchanged at the new path.
Result<void> move_locked_prefix(SoftwarePrefix& prefix, std::string_view new_path);

// The prefix's path still leads to the held prefix, ".olvent-software"
// beneath it is still the held one and holds only the store's files, and
// "target.lock" in it is still the held file. A swap is refused naming what
// was swapped (make_swapped_entry_error).
Result<void> recheck_locked_prefix(const SoftwarePrefix& prefix);

// recheck_locked_prefix, then a descriptor of the held prefix of the
// callee's own.
Result<UniqueFd> reopen_locked_prefix(const SoftwarePrefix& prefix);

// recovery_required "a software operation is pending; a new plan cannot
// recover or replace its recorded operation".
ProviderError make_pending_software_operation_error();

// That error when the prefix's store holds a record other than a receipt or
// an active operation other than `expected`, followed by what is pending and
// its way out (a link in the way, or pending_software_way_out). A missing
// prefix passes.
Result<void> refuse_pending_software_operation(std::string_view command, std::string_view prefix_path,
                                               const std::optional<operation::Binding>& expected);
// The same for the prefix held open at `prefix`.
Result<void> refuse_pending_software_operation_at(std::string_view command, int prefix, std::string_view prefix_path,
                                                  const std::optional<operation::Binding>& expected);

}  // namespace tolo
