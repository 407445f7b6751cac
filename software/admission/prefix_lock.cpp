#include "software/admission/prefix_lock.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

// ".olvent-software" beneath the prefix, which must be there.
Result<UniqueFd> open_control(int prefix) {
  std::optional<UniqueFd> control = TOLO_TRY(open_entry_if_present(prefix, kSoftwareControlDirectory));
  if (!control) return inconsistent();
  return std::move(*control);
}

}  // namespace

Result<SoftwarePrefix> lock_software_prefix(std::string_view prefix_path) {
  UniqueFd prefix = TOLO_TRY(open_absolute_directory(prefix_path));
  const Identity prefix_identity = TOLO_TRY(stat_identity(prefix.get()));
  const std::string control_name(kSoftwareControlDirectory);
  bool created = false;
  if (int err = make_directory(prefix.get(), control_name, 0777); err == 0)
    created = true;
  else if (err != EEXIST)
    return fail_write(err, prefix.get());
  UniqueFd control = TOLO_TRY(open_control(prefix.get()));
  const Identity control_identity = TOLO_TRY(stat_identity(control.get()));
  if (!created) TOLO_TRY_VOID(check_software_control_dir(prefix.get()));

  TargetLock lock = TOLO_TRY(acquire_target_lock(join_path(prefix_path, kSoftwareControlDirectory)));
  // From here a failure drops the lock with `lock`.
  UniqueFd again = TOLO_TRY(open_absolute_directory(prefix_path));
  if (TOLO_TRY(stat_identity(again.get())) != prefix_identity) return inconsistent();
  UniqueFd again_control = TOLO_TRY(open_control(again.get()));
  if (TOLO_TRY(stat_identity(again_control.get())) != control_identity) return inconsistent();
  TOLO_TRY_VOID(sync_prefix_directory(again_control.get()));
  if (created) TOLO_TRY_VOID(sync_prefix_directory(again.get()));
  TOLO_TRY_VOID(check_software_control_dir(again.get()));
  HeldSoftwareStore store = TOLO_TRY(hold_software_store(again.get()));
  return SoftwarePrefix{std::string(prefix_path), std::move(lock), prefix_identity, control_identity,
                        std::move(store)};
}

Result<void> move_locked_prefix(SoftwarePrefix& prefix, std::string_view new_path) {
  TOLO_TRY_VOID(move_target_lock(prefix.lock, join_path(new_path, kSoftwareControlDirectory)));
  prefix.path = std::string(new_path);
  return recheck_locked_prefix(prefix);
}

Result<void> recheck_locked_prefix(const SoftwarePrefix& prefix) {
  UniqueFd root = TOLO_TRY(open_absolute_directory(prefix.path));
  if (TOLO_TRY(stat_identity(root.get())) != prefix.prefix_identity) return inconsistent();
  UniqueFd control = TOLO_TRY(open_control(root.get()));
  if (TOLO_TRY(stat_identity(control.get())) != prefix.control_identity) return inconsistent();
  TOLO_TRY_VOID(check_software_control_dir(root.get()));
  return verify_target_lock_unchanged(prefix.lock);
}

ProviderError make_pending_software_operation_error() {
  return ProviderError{ErrorCode::recovery_required,
                       "a software operation is pending; a new plan cannot recover or replace its recorded operation",
                       std::nullopt};
}

Result<void> refuse_pending_software_operation(std::string_view command, std::string_view prefix_path,
                                               const std::optional<operation::Binding>& expected) {
  if (!is_plain_name(command)) return inconsistent();
  std::optional<UniqueFd> prefix = TOLO_TRY(open_prefix_if_present(prefix_path));
  if (!prefix) return {};
  if (TOLO_TRY(store_has_pending_records(prefix->get(), expected)))
    return std::unexpected(make_pending_software_operation_error());
  return {};
}

}  // namespace tolo
