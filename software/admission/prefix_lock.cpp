#include "software/admission/prefix_lock.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "software/admission/pending_way_out.hpp"
#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/installation_record.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/removal_record.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

// ".olvent-software" beneath the prefix, which must be there.
Result<UniqueFd> open_control(int prefix) {
  std::optional<UniqueFd> control = TOLO_TRY(open_entry_if_present(prefix, kSoftwareControlDirectory));
  if (!control) return record_inconsistent();
  return std::move(*control);
}

// The names below the prefix where a pending installation or removal of
// `command` keeps or puts a directory when its plan is applied again, with
// that plan's operation identifier; none without such a step record, or
// with one that cannot be read.
std::optional<std::pair<std::string, std::vector<std::string>>> pending_step_names(int prefix,
                                                                                   std::string_view command) {
  auto installing = read_software_record(prefix, installation_record_key(command));
  if (installing && installing->payload) {
    auto record = decode_installation_record(*installing->payload);
    if (!record || !record->operation) return std::nullopt;
    const std::string set_aside = set_aside_directory(record->quarantine);
    std::vector<std::string> names{record->quarantine, record->stage, record->version, "bin",
                                   join_path(set_aside, "bin")};
    if (record->changed_tree) {
      if (const std::optional<std::string> changed = parent_path(changed_tree_path(*record)))
        names.push_back(join_path(set_aside, *changed));
    }
    return std::pair{record->operation->id, std::move(names)};
  }
  auto removing = read_software_record(prefix, removal_record_key(command));
  if (!removing || !removing->payload) return std::nullopt;
  auto record = decode_removal_record(*removing->payload);
  if (!record || !record->operation) return std::nullopt;
  return std::pair{record->operation->id,
                   std::vector<std::string>{record->quarantine, record->version, "bin",
                                            join_path(set_aside_directory(record->quarantine), "bin")}};
}

// A symbolic link standing where a pending installation or removal keeps a
// directory stops its plan too: the refusal of a new plan names it, and the
// plan that finishes the operation once it is moved away.
std::optional<std::string> way_past_pending_link(int prefix, std::string_view prefix_path, std::string_view command) {
  const auto pending = pending_step_names(prefix, command);
  if (!pending) return std::nullopt;
  for (const std::string& name : pending->second) {
    if (const std::optional<std::string> link = find_link_on_path(prefix, name))
      return fmt::format("{}: move it out of the prefix, then apply the plan of operation {} again",
                         describe_link_in_prefix(join_path(prefix_path, *link)), pending->first);
  }
  return std::nullopt;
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

  // Taken beneath the control directory held here: one swapped in at its
  // path since is never the one locked.
  TargetLock lock =
      TOLO_TRY(acquire_target_lock_at(control.get(), join_path(prefix_path, kSoftwareControlDirectory)));
  // From here a failure drops the lock with `lock`. Everything goes on
  // beneath the prefix held since before the lock; its path is only checked
  // to lead there still.
  SoftwarePrefix locked{std::string(prefix_path), std::move(lock), prefix_identity, control_identity, {},
                        std::move(prefix), std::move(control)};
  TOLO_TRY_VOID(recheck_locked_prefix(locked));
  TOLO_TRY_VOID(sync_prefix_directory(locked.control.get()));
  if (created) TOLO_TRY_VOID(sync_prefix_directory(locked.fd()));
  locked.store = TOLO_TRY(hold_software_store(locked.fd()));
  return locked;
}

Result<void> move_locked_prefix(SoftwarePrefix& prefix, std::string_view new_path) {
  TOLO_TRY_VOID(move_target_lock(prefix.lock, join_path(new_path, kSoftwareControlDirectory)));
  prefix.path = std::string(new_path);
  return recheck_locked_prefix(prefix);
}

Result<void> recheck_locked_prefix(const SoftwarePrefix& prefix) {
  TOLO_TRY_VOID(check_path_leads_to(prefix.path, prefix.fd()));
  if (TOLO_TRY(stat_identity(prefix.fd())) != prefix.prefix_identity) return record_inconsistent();
  const std::string control_path = join_path(prefix.path, kSoftwareControlDirectory);
  std::optional<UniqueFd> control = TOLO_TRY(open_entry_if_present(prefix.fd(), kSoftwareControlDirectory));
  if (!control || TOLO_TRY(stat_identity(control->get())) != prefix.control_identity)
    return std::unexpected(make_swapped_entry_error(control_path, prefix.control.get()));
  TOLO_TRY_VOID(check_software_control_dir(prefix.fd()));
  // The lock file beneath the held control directory, never by path.
  struct stat st {};
  if (::fstatat(prefix.control.get(), "target.lock", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1 || identity_of(st) != prefix.lock.identity())
    return std::unexpected(ProviderError{ErrorCode::state_unavailable, "the prefix writer lock was replaced",
                                         std::string("the held lock entry changed")});
  return {};
}

Result<UniqueFd> reopen_locked_prefix(const SoftwarePrefix& prefix) {
  TOLO_TRY_VOID(recheck_locked_prefix(prefix));
  return duplicate_held(prefix.fd());
}

ProviderError make_pending_software_operation_error() {
  return ProviderError{ErrorCode::recovery_required,
                       "a software operation is pending; a new plan cannot recover or replace its recorded operation",
                       std::nullopt};
}

Result<void> refuse_pending_software_operation(std::string_view command, std::string_view prefix_path,
                                               const std::optional<operation::Binding>& expected) {
  if (!is_plain_name(command)) return record_inconsistent();
  std::optional<UniqueFd> prefix = TOLO_TRY(open_prefix_if_present(prefix_path));
  if (!prefix) return {};
  return refuse_pending_software_operation_at(command, prefix->get(), prefix_path, expected);
}

Result<void> refuse_pending_software_operation_at(std::string_view command, int prefix, std::string_view prefix_path,
                                                  const std::optional<operation::Binding>& expected) {
  if (!is_plain_name(command)) return record_inconsistent();
  if (!TOLO_TRY(store_has_pending_records(prefix, expected))) return {};
  ProviderError error = make_pending_software_operation_error();
  std::optional<std::string> way_out = way_past_pending_link(prefix, prefix_path, command);
  if (!way_out) way_out = pending_software_way_out(prefix, prefix_path, command);
  if (way_out) error.set_way_out(Clause{std::move(*way_out)});
  return std::unexpected(std::move(error));
}

}  // namespace tolo
