#include "software/rollback/version_rollback.hpp"

#include <fmt/format.h>

#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/exposure_switch.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/receipt.hpp"
#include "software/records/store_records.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// The stamps a snapshot of bin taken as found holds: all three or none as a
// switch leaves them, or any.
SnapshotStamps stamps_held(const Snapshot& snapshot) {
  std::size_t stamped = 0;
  for (const ExposureEntry& entry : snapshot.entries) stamped += entry.stamp ? 1 : 0;
  return stamps_of(stamped != 0 && stamped != kExposureMemberCount);
}

// A stopped rollback whose "bin" was deleted or made again since: the
// switch it prepared went with that directory, and it starts over from the
// "bin" standing now (made again when gone), which holds nothing of the one
// it found. Each run takes the same "bin" the same way, so a stop on the way
// leaves a switch the next run takes up.
Result<void> take_standing_bin(VerifiedVersion& version) {
  SwitchRecord& record = version.record;
  const int prefix = version.prefix_fd.get();
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(prefix, "bin"));
  if (!bin) {
    if (const int err = make_directory(prefix, "bin", 0777); err != 0) return fail_write(err, prefix);
    TOLO_TRY_VOID(sync_prefix_directory(prefix));
    bin = TOLO_TRY(open_entry_if_present(prefix, "bin"));
    if (!bin) return record_inconsistent();
  }
  const Identity standing = TOLO_TRY(stat_identity(bin->get()));
  if (standing == record.predecessor.bin_identity) return {};
  if (std::optional<exposure::Record> pending = TOLO_TRY(load_preparation_record(prefix, record.command));
      pending && pending->binding.bin_identity != standing) {
    TOLO_TRY_VOID(delete_software_record(prefix, build_preparation_record_key(record.command)));
    TOLO_TRY_VOID(sync_prefix_directory(prefix));
  }
  record.predecessor.bin_identity = standing;
  for (ExposureEntry& entry : record.predecessor.entries) entry.stamp.reset();
  return {};
}

// What stands at a member's name since the switch began that this provider
// never writes there (a file of the user's at the command): a rollback
// moves nothing aside, so it names it and the way past it.
Result<void> refuse_member_put_there(const VerifiedVersion& version) {
  const SwitchRecord& record = version.record;
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(version.prefix_fd.get(), "bin"));
  if (!bin) return {};
  Snapshot since = record.predecessor;
  for (std::size_t k = 0; k < since.entries.size() && k < kExposureMemberCount; ++k) {
    std::optional<exposure::Stamp> now =
        TOLO_TRY(read_found_member(bin->get(), since.entries[k].name, kExposureMemberLimits[k]));
    since.entries[k].stamp = now != since.entries[k].stamp ? now : std::nullopt;
  }
  const std::optional<std::string> foreign = describe_foreign_member(version.prefix, since);
  if (!foreign) return {};
  ProviderError error{ErrorCode::recovery_required,
                      fmt::format("{}; {} this provider did not make, and rollback moves nothing aside",
                                  kSoftwareRecordMessage, *foreign),
                      std::nullopt};
  error.set_way_out(Clause{fmt::format("move it out of the prefix, then run rollback --to {} --prefix {} again",
                                       record.version, version.prefix),
                           ": "});
  return fail(std::move(error));
}

}  // namespace

Result<void> verify_version_receipt(const VerifiedVersion& version) {
  const SwitchRecord& record = version.record;
  const PrefixAt held{version.prefix, version.prefix_fd.get()};
  TOLO_TRY_VOID(check_path_leads_to(held.path, held.fd));
  TOLO_TRY_VOID(verify_exposure_snapshot(record.predecessor, held, record.command, stamps_held(record.predecessor)));
  std::optional<Receipt> receipt =
      TOLO_TRY(load_software_receipt(version.prefix_fd.get(), record.command, record.version));
  if (!receipt) return record_inconsistent();
  if (TOLO_TRY(compute_receipt_digest(*receipt)) != record.receipt_digest || receipt->member != record.member)
    return record_inconsistent();
  std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(version.prefix_fd.get(), record.version));
  if (!tree) return record_inconsistent();
  if (!TOLO_TRY(tree_matches_receipt(*receipt, tree->get()))) {
    // A tree changed since its install (the agent updating itself in place)
    // is never exposed. Before this rollback is recorded, an install of its
    // version is what puts it right.
    if (TOLO_TRY(software_record_exists(version.prefix_fd.get(), build_switch_record_key(record.command))))
      return record_inconsistent();
    return std::unexpected(unmatched_tree_error(version.prefix, record.version, false));
  }
  return {};
}

ProviderError unmatched_tree_error(std::string_view prefix, std::string_view version, bool absent) {
  return ProviderError{
      ErrorCode::recovery_required,
      fmt::format("{}; {} {}, and rollback repairs nothing: software_install of {} {}installs it again and exposes it",
                  kSoftwareRecordMessage, join_path(prefix, version),
                  absent ? "is no longer there" : "no longer matches its receipt", version,
                  absent ? "" : "sets it aside, "),
      std::nullopt};
}

std::string build_bin_command_path(const VerifiedVersion& version) {
  return join_path(join_path(version.prefix, "bin"), version.record.command);
}

Result<void> rollback_to_version(VerifiedVersion version) {
  TOLO_TRY_VOID(take_standing_bin(version));
  const SwitchRecord& record = version.record;
  TOLO_TRY_VOID(verify_version_receipt(version));
  TOLO_TRY_VOID(refuse_member_put_there(version));
  const std::string executable = join_path(join_path(version.prefix, record.version), record.member);
  TOLO_TRY_VOID(expose_command(PrefixAt{version.prefix, version.prefix_fd.get()}, executable,
                               build_bin_command_path(version), record.version, record.command,
                               record.predecessor, stamps_held(record.predecessor)));
  TOLO_TRY_VOID(verify_version_receipt(version));
  TOLO_TRY_VOID(delete_software_record(version.prefix_fd.get(), build_switch_record_key(record.command)));
  return sync_prefix_directory(version.prefix_fd.get());
}

Result<bool> only_rollback_pending(int prefix, std::string_view command) {
  std::optional<SoftwareRecords> store = TOLO_TRY(open_software_records(prefix, false));
  if (!store) return record_inconsistent();
  bool other = false;
  {
    Statement statement = TOLO_TRY(map_sqlite_error(Statement::prepare(
        store->connection(),
        "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt' AND "
        "NOT (command = ?1 AND kind IN ('switch', 'preparation')))")));
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.bind_text(1, command)));
    if (!TOLO_TRY(map_sqlite_flag_error(statement.step())) ||
        sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER)
      return record_inconsistent();
    other = statement.column_int64(0) != 0;
    TOLO_TRY_VOID(map_sqlite_unit_error(statement.finish()));
  }
  const std::optional<operation::Binding> active = TOLO_TRY(active_software_operation(*store));
  TOLO_TRY_VOID(recheck_software_records(*store));
  return !other && !active;
}

Result<std::optional<SwitchRecord>> load_switch_record(int prefix, std::string_view command) {
  const StoredRecord stored = TOLO_TRY(read_software_record(prefix, build_switch_record_key(command)));
  if (!stored.payload) return std::optional<SwitchRecord>{};
  SwitchRecord record = TOLO_TRY(decode_switch_record(*stored.payload));
  if (record.schema_version != 1 || record.command != command) return record_inconsistent();
  return std::optional<SwitchRecord>(std::move(record));
}

namespace {

// Whether the version's tree under the prefix open at `prefix` is there and
// matches `receipt`.
Result<bool> tree_matches(int prefix, const Receipt& receipt) {
  std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(prefix, receipt.version));
  return tree && TOLO_TRY(tree_matches_receipt(receipt, tree->get()));
}

// An installed version to expose: its name and the executable's path in it.
struct ExposableVersion {
  std::string version;
  std::string member;
};

// The version the given-up rollback moved away from, to be exposed again:
// the one whose name the predecessor's version file held, other than the
// rollback's own, while its tree matches its receipt and bin, as the ending
// found it, holds nothing of someone else's (which only an install sets
// aside). None otherwise: bin is then left as it stands.
Result<std::optional<ExposableVersion>> version_to_expose_again(int prefix, const SwitchRecord& record) {
  const std::optional<exposure::Stamp>& file = record.predecessor.entries[1].stamp;
  if (!file || file->link || file->directory || holds_foreign_member(*record.abandoned))
    return std::optional<ExposableVersion>{};
  for (const std::string& version : TOLO_TRY(list_receipt_versions(prefix, record.command))) {
    if (version == record.version || sha256_prefixed_hex(version) != file->content) continue;
    std::optional<Receipt> receipt = TOLO_TRY(load_software_receipt(prefix, record.command, version));
    if (!receipt || !TOLO_TRY(tree_matches(prefix, *receipt))) break;
    return std::optional<ExposableVersion>(ExposableVersion{version, receipt->member});
  }
  return std::optional<ExposableVersion>{};
}

}  // namespace

Result<bool> rollback_to_end(int prefix, std::string_view command) {
  std::optional<SwitchRecord> record = TOLO_TRY(load_switch_record(prefix, command));
  if (!record || !TOLO_TRY(only_rollback_pending(prefix, command))) return false;
  if (record->abandoned) return true;
  // A receipt other than the one recorded is left to the finish, which
  // refuses it.
  std::optional<Receipt> receipt = TOLO_TRY(load_software_receipt(prefix, command, record->version));
  if (!receipt || TOLO_TRY(compute_receipt_digest(*receipt)) != record->receipt_digest ||
      receipt->member != record->member)
    return false;
  return !TOLO_TRY(tree_matches(prefix, *receipt));
}

Result<std::optional<EndedRollback>> end_stopped_rollback(PrefixAt held, std::string_view command) {
  const std::string_view prefix_path = held.path;
  UniqueFd prefix = TOLO_TRY(duplicate_held(held.fd));
  if (!TOLO_TRY(rollback_to_end(prefix.get(), command))) return std::optional<EndedRollback>{};
  SwitchRecord record = std::move(*TOLO_TRY(load_switch_record(prefix.get(), command)));
  const RecordRef key = build_switch_record_key(command);
  TOLO_TRY_VOID(verify_exposure_snapshot(record.predecessor, held, command, stamps_held(record.predecessor)));
  if (!record.abandoned) {
    // Given up for good before anything moves: a tree put right meanwhile
    // does not make the run that takes this up again finish the switch.
    ExposureSnapshot found = TOLO_TRY(ensure_bin_and_find_exposure(held, command, record.member));
    record.abandoned = std::move(found.snapshot);
    TOLO_TRY_VOID(write_switch_record(prefix.get(), key, record));
  }
  const Snapshot& found = *record.abandoned;
  TOLO_TRY_VOID(verify_exposure_snapshot(found, held, command, SnapshotStamps::as_found));
  const std::string found_digest = sha256_prefixed_hex(encode_snapshot_json(found));
  const std::optional<ExposableVersion> back = TOLO_TRY(version_to_expose_again(prefix.get(), record));

  // The switch pending is the rollback's own, or the one back from what was
  // found; it is finished only toward a version to expose again.
  if (std::optional<exposure::Record> pending = TOLO_TRY(load_preparation_record(prefix.get(), command))) {
    const exposure::Binding& binding = pending->binding;
    const bool own = binding.version == record.version &&
                     binding.predecessor_digest == sha256_prefixed_hex(encode_snapshot_json(record.predecessor));
    const bool from_found = binding.predecessor_digest == found_digest;
    if (!own && !from_found) return record_inconsistent();
    if (!from_found || !back || binding.version != back->version)
      TOLO_TRY_VOID(withdraw_exposure_switch(held, command, *pending));
  }
  if (back) {
    const std::string executable = join_path(join_path(prefix_path, back->version), back->member);
    const std::string command_path = join_path(join_path(prefix_path, "bin"), command);
    TOLO_TRY_VOID(expose_command(held, executable, command_path, back->version, command, found, stamps_held(found)));
  }
  TOLO_TRY_VOID(delete_software_record(prefix.get(), key));
  TOLO_TRY_VOID(sync_prefix_directory(prefix.get()));

  EndedRollback ended{record.version, std::nullopt};
  std::optional<Receipt> receipt = TOLO_TRY(load_software_receipt(prefix.get(), command, record.version));
  if (receipt && !TOLO_TRY(tree_matches(prefix.get(), *receipt)))
    ended.refusal = unmatched_tree_error(prefix_path, record.version,
                                         !TOLO_TRY(open_entry_if_present(prefix.get(), record.version)).has_value());
  return std::optional<EndedRollback>(std::move(ended));
}

}  // namespace tolo
