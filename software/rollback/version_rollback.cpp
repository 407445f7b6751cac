#include "software/rollback/version_rollback.hpp"

#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/exposure_switch.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/receipt.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

}  // namespace

Result<void> verify_version_receipt(const VerifiedVersion& version) {
  const SwitchRecord& record = version.record;
  const Identity held = TOLO_TRY(stat_identity(version.prefix_fd.get()));
  {
    UniqueFd fresh = TOLO_TRY(open_absolute_directory(version.prefix));
    if (TOLO_TRY(stat_identity(fresh.get())) != held) return inconsistent();
  }
  TOLO_TRY_VOID(verify_exposure_snapshot(record.predecessor, version.prefix, record.command));
  std::optional<Receipt> receipt =
      TOLO_TRY(load_software_receipt(version.prefix_fd.get(), record.command, record.version));
  if (!receipt) return inconsistent();
  if (TOLO_TRY(compute_receipt_digest(*receipt)) != record.receipt_digest || receipt->member != record.member)
    return inconsistent();
  std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(version.prefix_fd.get(), record.version));
  if (!tree) return inconsistent();
  if (!TOLO_TRY(tree_matches_receipt(*receipt, tree->get()))) {
    // A tree changed since its install (the agent updating itself in place)
    // is never exposed. Before this rollback is recorded, an install of its
    // version is what puts it right.
    if (TOLO_TRY(software_record_exists(version.prefix_fd.get(), build_switch_record_key(record.command))))
      return inconsistent();
    return fail(ErrorCode::recovery_required,
                "{}; {} no longer matches its receipt, and rollback repairs nothing: software_install of {} sets it "
                "aside, installs it again and exposes it",
                kSoftwareRecordMessage, join_path(version.prefix, record.version), record.version);
  }
  return {};
}

std::string build_bin_command_path(const VerifiedVersion& version) {
  return join_path(join_path(version.prefix, "bin"), version.record.command);
}

Result<void> rollback_to_version(VerifiedVersion version) {
  const SwitchRecord& record = version.record;
  TOLO_TRY_VOID(verify_version_receipt(version));
  const std::string executable = join_path(join_path(version.prefix, record.version), record.member);
  TOLO_TRY_VOID(expose_command(executable, build_bin_command_path(version), record.version, record.command,
                               record.predecessor));
  TOLO_TRY_VOID(verify_version_receipt(version));
  TOLO_TRY_VOID(delete_software_record(version.prefix_fd.get(), build_switch_record_key(record.command)));
  return sync_prefix_directory(version.prefix_fd.get());
}

Result<bool> only_rollback_pending(int prefix, std::string_view command) {
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  if (!store) return inconsistent();
  bool other = false;
  {
    Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(
        store->connection(),
        "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt' AND "
        "NOT (command = ?1 AND kind IN ('switch', 'preparation')))")));
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_text(1, command)));
    if (!TOLO_TRY(map_sqlite_flag_error(statement.step())) ||
        sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER)
      return inconsistent();
    other = statement.column_int64(0) != 0;
  }
  const std::optional<operation::Binding> active = TOLO_TRY(active_software_operation(*store));
  TOLO_TRY_VOID(recheck_software_records(*store));
  return !other && !active;
}

Result<std::optional<SwitchRecord>> load_switch_record(int prefix, std::string_view command) {
  const StoredRecord stored = TOLO_TRY(read_software_record(prefix, build_switch_record_key(command)));
  if (!stored.payload) return std::optional<SwitchRecord>{};
  SwitchRecord record = TOLO_TRY(decode_switch_record(*stored.payload));
  if (record.schema_version != 1 || record.command != command) return inconsistent();
  return std::optional<SwitchRecord>(std::move(record));
}

}  // namespace tolo
