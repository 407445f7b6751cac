/*
 * Binds a planned software operation to one prefix directory as it stands now, stores it as the
 * active row, and later proves that the binding still holds. admit_software_operation drives the
 * first half: it refuses pending work, compares the plan's digest, has bind_software_operation
 * fill the record, compares again and writes the row last. Later steps hand the stored row to the
 * check functions, which reach the directory through the held lock and recompute a digest. Both
 * halves go through digest_recorded_scope, so a recorded digest and a recomputed one differ
 * through the tree and not through the way they were taken.
 */
#include "software/admission/operation_admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "home/release_catalog/release_catalog.hpp"
#include "platform/unicode.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/store/software_store.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

constexpr std::string_view kAdmissionBin = "bin";

// Command and version go on to be used as names below the prefix, for the bin members and the
// version tree, so one that is not a plain name is refused before it reaches a path.
Result<void> check_request_names(const Intent& request) {
  TOLO_TRY_VOID(validate_operation_binding(request.binding));
  if (!is_plain_name(request.command) || !is_plain_name(request.version)) return record_inconsistent();
  return {};
}

// The mask drops the file type and keeps the set-id and sticky bits: a directory with st_mode
// 040755 gives 0755, one with 041777 gives 01777.
Result<std::uint32_t> permission_bits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(software_record_error_from(errno_code(errno)));
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

}  // namespace

ProviderError make_prefix_changed_error() {
  return ProviderError{ErrorCode::stale, "the software prefix changed before operation admission", std::nullopt};
}

bool intent_equals(const Intent& a, const Intent& b) { return a == b; }

Result<RecordedOperationState> find_recorded_software_operation(const SoftwarePrefix& prefix, const Intent& request) {
  TOLO_TRY_VOID(recheck_locked_prefix(prefix));
  TOLO_TRY_VOID(check_request_names(request));
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_recorded_software_operation(prefix, request));
  // A default state has the kind unrecorded. Telling active from ended rests on the outcome alone:
  // a row without one is still active.
  if (!row) return RecordedOperationState{};
  if (!row->outcome) return RecordedOperationState{RecordedOperationState::Kind::active, std::nullopt};
  return RecordedOperationState{RecordedOperationState::Kind::ended, row->outcome};
}

Result<std::optional<SoftwareOperationRow>> load_recorded_software_operation(const SoftwarePrefix& prefix,
                                                                             const Intent& request) {
  TOLO_TRY_VOID(check_request_names(request));
  UniqueFd root = TOLO_TRY(reopen_locked_prefix(prefix));
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_software_operation(root.get(), request.binding));
  if (!row) return row;
  // The row was looked up by its binding alone, so the same binding with another command, version
  // or kind arrives here and is an inconsistency, not a missing row.
  if (!intent_equals(row->intent.intent, request)) return record_inconsistent();
  // A copied prefix carries its store and this row along, but it is another directory, so the
  // identity differs and the row does not count for it.
  if (TOLO_TRY(stat_identity(root.get())) != row->intent.root_identity) return fail_prefix_identity(root.get());
  // Rows of operations admitted without an allocation skip this. With one, the path may end in
  // either the staging or the final name, so the same row loads before and after the rename.
  if (row->intent.allocation) TOLO_TRY_VOID(check_prefix_allocation(*row->intent.allocation, prefix.path));
  return row;
}

// The fields are filled in a fixed order: digest_recorded_scope reads the control name, the bin
// flag, both modes and the receipt trees out of the record, so those must be set before the first
// digest is taken.
Result<operation::Record> bind_software_operation(int prefix, const Intent& request, const AgentRelease& release,
                                                  const std::optional<allocation::Binding>& allocation) {
  TOLO_TRY_VOID(check_request_names(request));
  if (request.command != release.command || request.version != release.version) return record_inconsistent();
  operation::Record record;
  const std::string_view entry = release_build_entry_point(release, "linux", "x86_64");
  record.member = entry.empty() ? request.command : std::string(entry);
  {
    // Without a "bin" its mode and identity stay at their defaults, and bin_was_absent tells later
    // readers not to rely on them.
    std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(prefix, kAdmissionBin));
    record.bin_was_absent = !bin.has_value();
    if (bin) {
      record.bin_mode = TOLO_TRY(permission_bits(bin->get()));
      record.bin_identity = TOLO_TRY(stat_identity(bin->get()));
    }
  }
  record.root_mode = TOLO_TRY(permission_bits(prefix));
  // Receipt trees are left out of every digest taken through this record. A version called "bin"
  // would take the whole bin directory out of sight with it, so it is not listed.
  for (std::string& version : TOLO_TRY(list_receipt_versions(prefix, request.command)))
    if (version != kAdmissionBin) record.receipt_trees.push_back(std::move(version));
  record.intent = request;
  record.root_identity = TOLO_TRY(stat_identity(prefix));
  record.control = std::string(kPrefixControlName);
  record.initial_digest = TOLO_TRY(digest_recorded_scope(record, prefix, {}));
  // These paths are the ones the operation itself may change in "bin". The later outside check
  // must build them from the same command and version, or its digest could not match.
  const auto paths = build_exposure_member_paths(request.command, request.version);
  record.outside_digest =
      TOLO_TRY(digest_recorded_scope(record, prefix, std::vector<std::string>(paths.begin(), paths.end())));
  // Without a "bin" the operation makes it, and the outside digest already
  // leaves it out.
  if (!record.bin_was_absent)
    record.beyond_bin_digest =
        TOLO_TRY(digest_recorded_scope(record, prefix, {std::string(request.version), std::string(kAdmissionBin)}));
  record.allocation = allocation;
  record.schema_version = operation::kRecordSchemaVersion;
  TOLO_TRY_VOID(validate_operation_record(record));
  return record;
}

// Expects the caller to hold the lock. Nothing is written before the last statement, so a refusal
// or failure on the way leaves no row behind.
Result<void> admit_software_operation(const SoftwarePrefix& prefix, const Intent& request, const AgentRelease& release,
                                      std::string_view expected_digest,
                                      const std::optional<allocation::Binding>& allocation) {
  TOLO_TRY_VOID(recheck_locked_prefix(prefix));
  TOLO_TRY_VOID(check_request_names(request));
  if (request.command != release.command || request.version != release.version) return record_inconsistent();
  TOLO_TRY_VOID(refuse_pending_software_operation_at(release.command, prefix.fd(), prefix.path, std::nullopt));
  // A difference here means the plan is out of date, which the caller can answer with a new plan,
  // hence stale and not an inconsistent record.
  if (TOLO_TRY(observe_held_prefix_digest(prefix.fd(), kPrefixControlName)).digest != expected_digest)
    return std::unexpected(make_prefix_changed_error());
  UniqueFd root = TOLO_TRY(duplicate_held(prefix.fd()));
  // The prefix digest leaves the control directory's name out, so a plan
  // cannot see what stands there; a repair would find it in its way only
  // after its first moves.
  TOLO_TRY_VOID(check_set_aside_place(root.get(), prefix.path, false));
  const operation::Record record = TOLO_TRY(bind_software_operation(root.get(), request, release, allocation));
  // The record's digests and identities were read one after another. Taking the prefix digest a
  // second time shows a change made meanwhile, which would otherwise be recorded as the state at
  // admission.
  if (TOLO_TRY(observe_held_prefix_digest(prefix.fd(), kPrefixControlName)).digest != expected_digest)
    return record_inconsistent();
  TOLO_TRY_VOID(recheck_locked_prefix(prefix));
  // A prefix without a store gets it in the admission's own transaction.
  return deferred_software_write(root.get(), [&] { return insert_active_software_operation(root.get(), record); });
}

Result<void> check_prefix_allocation(const allocation::Binding& allocation, std::string_view prefix_path) {
  TOLO_TRY_VOID(check_allocation_binding(allocation));
  const std::optional<std::string_view> last = file_name(prefix_path);
  // Both names are accepted because the allocation is checked while the directory still has its
  // staging name and again once it has the final one.
  if (!last || !is_valid_utf8(*last) || (*last != allocation.leaf && *last != allocation.stage)) return record_inconsistent();
  const std::optional<std::string> parent = parent_path(prefix_path);
  if (!parent || parent->empty()) return record_inconsistent();
  // O_PATH needs no read permission on the parent, and the descriptor serves only to compare its
  // identity.
  UniqueFd parent_fd(::open(parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(software_call_error(*parent, errno_code(errno)));
  if (TOLO_TRY(stat_identity(parent_fd.get())) != allocation.parent) return record_inconsistent();
  return {};
}

Result<UniqueFd> open_operation_prefix(const SoftwareOperationRow& row, const SoftwarePrefix& prefix) {
  UniqueFd root = TOLO_TRY(reopen_locked_prefix(prefix));
  if (TOLO_TRY(stat_identity(root.get())) != row.intent.root_identity) return fail_prefix_identity(root.get());
  // The row in hand was loaded earlier, so the store is asked again whether that operation is
  // still the active one.
  TOLO_TRY_VOID(require_active_operation(root.get(), row.intent.intent.binding));
  return root;
}

// The receipt trees join whatever the caller leaves out: paths {"2.0", "bin"} with a recorded tree
// "1.0" leave out all three. The list comes from the record and not from the prefix, so receipts
// added since admission do not widen it.
Result<DigestText> digest_recorded_scope(const operation::Record& record, int prefix, std::vector<std::string> paths) {
  paths.insert(paths.end(), record.receipt_trees.begin(), record.receipt_trees.end());
  return digest_operation_scope(prefix, record.control, std::move(paths), record.bin_was_absent,
                                ScopeModes{record.root_mode, record.bin_mode});
}

// No paths are passed, as for initial_digest, so a change to the command's own bin members is
// refused here although check_operation_outside_unchanged lets it pass.
Result<void> check_operation_scope_unchanged(const SoftwareOperationRow& row, const SoftwarePrefix& prefix) {
  UniqueFd root = TOLO_TRY(open_operation_prefix(row, prefix));
  if (TOLO_TRY(store_has_pending_records(root.get(), row.intent.intent.binding))) return record_inconsistent();
  if (TOLO_TRY(digest_recorded_scope(row.intent, root.get(), {})) != row.intent.initial_digest)
    return std::unexpected(make_changed_outside_operation_error());
  return {};
}

Result<void> check_operation_outside_unchanged(const SoftwareOperationRow& row, const SoftwarePrefix& prefix) {
  UniqueFd root = TOLO_TRY(open_operation_prefix(row, prefix));
  if (TOLO_TRY(store_has_pending_records(root.get(), row.intent.intent.binding))) return record_inconsistent();
  const auto members = build_exposure_member_paths(row.intent.intent.command, row.intent.intent.version);
  if (TOLO_TRY(digest_recorded_scope(row.intent, root.get(), std::vector<std::string>(members.begin(), members.end()))) !=
      row.intent.outside_digest)
    return std::unexpected(make_changed_outside_operation_error());
  return {};
}

}  // namespace tolo
