/*
 * Makes a new prefix in a staging directory beside its final place and gives it the final name by
 * one rename. The calls run in order: begin_prefix_creation, create_and_lock_staging_directory,
 * admit_staged_operation, publish_staged_prefix. They share a PrefixCreation, whose held parent
 * descriptor is the base for looking up, making and renaming entries, and each step after the
 * first checks anew that the final name is still free. Progress is read from the staging directory
 * and its store, so a later run can pick up a directory already there.
 */
#include "software/admission/prefix_creation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unicode.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "software/store/software_schema.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

// Tells whether the store has a row in its tables, which decides if an operation may still be
// admitted into it.
Result<bool> store_holds_anything(const SoftwareRecords& store) {
  auto exists = [&](std::string_view sql) -> Result<bool> {
    Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(store.connection(), sql)));
    // SELECT EXISTS yields one row holding the integer 0 or 1, so no row or another column type
    // means the store is not as expected.
    if (!TOLO_TRY(map_sqlite_flag_error(statement.step())) ||
        sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER)
      return record_inconsistent();
    const bool found = statement.column_int64(0) != 0;
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.finish()));
    return found;
  };
  bool any = TOLO_TRY(exists("SELECT EXISTS(SELECT 1 FROM records)"));
  // The operations table is queried only at the current schema version. The query stands left of
  // `|| any` so that it runs, and its errors surface, even when records were already found.
  if (store.schema_version == software_schema::kCurrentVersion)
    any = TOLO_TRY(exists("SELECT EXISTS(SELECT 1 FROM operations)")) || any;
  TOLO_TRY_VOID(recheck_software_records(store));
  return any;
}

}  // namespace

bool same_allocation_binding(const allocation::Binding& a, const allocation::Binding& b) { return a == b; }

Result<PrefixCreation> begin_prefix_creation(std::string_view prefix_path) {
  if (!prefix_path.starts_with('/')) return record_inconsistent();
  const std::vector<std::string_view> components = path_components(prefix_path);
  // Two components at least, so that dropping the last one leaves something to join into the
  // parent's path.
  if (components.size() < 2) return record_inconsistent();
  const std::string_view leaf = components.back();
  // "." and ".." name existing directories, not an entry that could be created under the parent.
  if (leaf == "." || leaf == ".." || !is_valid_utf8(leaf) || !is_plain_name(leaf)) return record_inconsistent();
  const std::string parent_path =
      join_components(std::vector<std::string_view>(components.begin(), components.end() - 1));
  UniqueFd parent(::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(software_call_error(parent_path, errno_code(errno)));
  PrefixCreation creation;
  creation.prefix_path = std::string(prefix_path);
  creation.allocation.parent = TOLO_TRY(stat_identity(parent.get()));
  creation.allocation.leaf = std::string(leaf);
  // The staging name is derived from the final name alone, so another run for the same path finds
  // the directory an interrupted one left.
  creation.allocation.stage = allocation_stage_name(leaf);
  creation.staging_path = join_path(parent_path, creation.allocation.stage);
  creation.parent = std::move(parent);
  return creation;
}

Result<void> check_prefix_still_absent(const PrefixCreation& creation) {
  TOLO_TRY_VOID(check_prefix_allocation(creation.allocation, creation.prefix_path));
  // The check before this one resolved the parent by its path; this one asks the held descriptor.
  // Both must give the recorded identity, or the path and the descriptor have come to mean
  // different directories.
  if (TOLO_TRY(stat_identity(creation.parent.get())) != creation.allocation.parent) return record_inconsistent();
  struct stat st {};
  // Only ENOENT counts as absent. A dangling link is found because links are not followed, and an
  // error such as EACCES is refused because it does not show that the name is free.
  if (::fstatat(creation.parent.get(), creation.allocation.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT)
    return record_inconsistent();
  return {};
}

Result<std::optional<UniqueFd>> open_staging_directory(const PrefixCreation& creation) {
  TOLO_TRY_VOID(check_prefix_still_absent(creation));
  std::optional<UniqueFd> staging = TOLO_TRY(open_entry_if_present(creation.parent.get(), creation.allocation.stage));
  if (!staging) return staging;
  struct stat st {};
  if (::fstat(staging->get(), &st) != 0)
    return std::unexpected(software_call_error_on(staging->get(), errno_code(errno)));
  // Exactly 0700 and this user as owner: a directory with mode 0750 is refused, not corrected,
  // since others could have had access to what it holds.
  if ((st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) return record_inconsistent();
  auto listing = DirectoryListing::open(staging->get());
  if (!listing) return std::unexpected(software_call_error_on(staging->get(), listing.error()));
  while (true) {
    auto name = listing->next();
    if (!name) return std::unexpected(software_call_error_on(staging->get(), name.error()));
    if (!*name) break;
    // One entry besides the control directory is enough to refuse, so foreign content is not
    // published with the prefix.
    if (**name != kSoftwareControlDirectory) return record_inconsistent();
  }
  TOLO_TRY_VOID(check_software_control_dir(staging->get()));
  return staging;
}

Result<SoftwarePrefix> create_and_lock_staging_directory(const PrefixCreation& creation) {
  // The directory itself is not needed yet. The call is made for its refusals, so that an occupied
  // final name or an unfit staging directory stops the run before anything is created.
  TOLO_TRY(open_staging_directory(creation));
  if (int err = make_directory(creation.parent.get(), creation.allocation.stage, 0700); err == 0) {
    // Syncing the parent makes the new entry last through a crash before a lock and store are put
    // inside it.
    TOLO_TRY_VOID(sync_prefix_directory(creation.parent.get()));
  } else if (err != EEXIST) {
    return fail_write(err, creation.parent.get());
  }
  // Checks whichever directory stands there now, the one just made or the one EEXIST reported; if
  // it has vanished meanwhile, there is nothing to lock.
  if (!TOLO_TRY(open_staging_directory(creation))) return record_inconsistent();
  return lock_software_prefix(creation.staging_path);
}

Result<void> admit_staged_operation(const PrefixCreation& creation, const SoftwarePrefix& staging, const Intent& intent,
                                    const AgentRelease& release) {
  TOLO_TRY_VOID(check_prefix_still_absent(creation));
  if (!paths_equal(staging.path, creation.staging_path)) return record_inconsistent();
  std::optional<UniqueFd> directory = TOLO_TRY(open_staging_directory(creation));
  if (!directory) return record_inconsistent();
  {
    std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(directory->get(), false));
    // An admission needs a store without rows. One that already has the operation recorded is not
    // admitted twice; it goes on to publish_staged_prefix.
    if (store && TOLO_TRY(store_holds_anything(*store))) return record_inconsistent();
  }
  // No plan was made against the staging directory, so its digest as seen now stands in for the
  // expected one. admit_software_operation compares with it twice, which still catches a change
  // made from here on.
  const PrefixObservation seen = TOLO_TRY(observe_prefix_digest(creation.staging_path, kPrefixControlName));
  return admit_software_operation(staging, intent, release, seen.digest, creation.allocation);
}

Result<SoftwareOperationRow> publish_staged_prefix(const PrefixCreation& creation, SoftwarePrefix& locked,
                                                   const Intent& intent) {
  TOLO_TRY_VOID(check_prefix_still_absent(creation));
  if (!paths_equal(locked.path, creation.staging_path)) return record_inconsistent();
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_recorded_software_operation(locked, intent));
  // The row must be active and carry this very allocation, so a staging directory admitted for
  // another parent or name is not moved to this one.
  if (!row || !row->intent.allocation || !same_allocation_binding(*row->intent.allocation, creation.allocation) ||
      row->outcome)
    return record_inconsistent();
  Identity staged;
  {
    std::optional<UniqueFd> directory = TOLO_TRY(open_staging_directory(creation));
    if (!directory) return record_inconsistent();
    // Kept beyond this block to recognise the directory by its identity once it has its final
    // name.
    staged = TOLO_TRY(stat_identity(directory->get()));
    if (staged != row->intent.root_identity) return record_inconsistent();
    if (TOLO_TRY(store_has_pending_records(directory->get(), intent.binding))) return record_inconsistent();
    TOLO_TRY_VOID(check_operation_scope_unchanged(*row, locked));
    // Synced ahead of the rename, so that the final name does not become durable before the
    // entries beneath it.
    TOLO_TRY_VOID(sync_prefix_directory(directory->get()));
  }

  // Looks once more after the digest work above. A name taken between this check and the rename is
  // refused by the rename itself.
  TOLO_TRY_VOID(check_prefix_still_absent(creation));
  TOLO_TRY_VOID(rename_without_replacing(creation.parent.get(), creation.allocation.stage, creation.allocation.leaf));
  TOLO_TRY_VOID(sync_prefix_directory(creation.parent.get()));
  {
    UniqueFd published = TOLO_TRY(open_absolute_directory(creation.prefix_path));
    // Resolving the whole path again shows that it leads to the directory just renamed, and not to
    // another one through a parent replaced on the way.
    if (TOLO_TRY(stat_identity(published.get())) != staged) return record_inconsistent();
  }
  // The lock and the store moved with the directory: no other process can
  // take either between the rename and this run's next step.
  TOLO_TRY_VOID(move_locked_prefix(locked, creation.prefix_path));
  // Loaded again under the new path: the allocation check inside matched the staging name the
  // first time and has to match the final name now.
  std::optional<SoftwareOperationRow> published_row = TOLO_TRY(load_recorded_software_operation(locked, intent));
  if (!published_row) return record_inconsistent();
  return std::move(*published_row);
}

Result<void> rename_without_replacing(int directory, std::string_view from, std::string_view to) {
  const std::string old_name(from);
  const std::string new_name(to);
  // The system call reads a name up to its first null byte, so "a\0b" would act on "a"; such names
  // are refused.
  if (old_name.find('\0') != std::string::npos || new_name.find('\0') != std::string::npos) return record_inconsistent();
  if (auto moved = move_entry_without_replacing(directory, old_name, directory, new_name); !moved)
    return fail_write(moved.error().value(), directory);
  return {};
}

}  // namespace tolo
