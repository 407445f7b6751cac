#include "software/plan/cancellation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "home/release_catalog/release_catalog.hpp"
#include "software/admission/operation_admission.hpp"
#include "software/admission/pending_way_out.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/install/resume.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/plan/plan_application.hpp"
#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/installation_record.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/store_records.hpp"
#include "software/store/software_store.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// An operation that ended installed or removed is past cancelling: the
// catch-all, then what it did. A removal that found no tree may still have
// taken the receipt and a command that ran the version, and its outcome
// keeps no more than that it took no tree.
std::unexpected<ProviderError> already_finished(const SoftwarePrefix& locked, const SoftwarePlanRequest& request,
                                                const AgentRelease& release, const Outcome& outcome) {
  const std::string done =
      outcome.kind == Outcome::Kind::installed
          ? fmt::format("installed {} under {}", release.version, locked.path)
          : (outcome.removed ? fmt::format("removed {} from {}", release.version, locked.path)
                             : fmt::format("found no {0} to remove under {1}, and deleted what still named it there, "
                                           "if anything: this provider's record of {0} and a bin/{2} that ran it",
                                           release.version, locked.path, release.command));
  return fail(ErrorCode::recovery_required, "{}; {} {} already finished: it {}; there is nothing to cancel",
              kSoftwareRecordMessage, display_operation(request.operation), request.operation_id, done);
}

// The first entry of the prefix's top level an operation of `command`
// makes while it runs (its quarantine, its stage), or the first symbolic
// link at a name an apply of it works at (bin, the version, those names):
// its name and whether it is a link.
struct OperationEntry {
  std::string name;
  bool link = false;
};
Result<std::optional<OperationEntry>> find_operation_entry(int root, std::string_view command,
                                                           std::string_view version) {
  const std::string prefixes[] = {fmt::format(".removing-{}-", command), fmt::format(".replaced-{}-", command),
                                  installation_stage_name(command)};
  auto listing = DirectoryListing::open(root);
  if (!listing) return std::unexpected(software_call_error_on(root, listing.error()));
  std::optional<OperationEntry> found;
  for (;;) {
    auto next = listing->next();
    if (!next) return std::unexpected(software_call_error_on(root, next.error()));
    if (!next->has_value()) return found;
    const std::string name(**next);
    const bool own = std::ranges::any_of(prefixes, [&](const std::string& p) { return name.starts_with(p); });
    const bool worked_at = own || name == "bin" || name == version;
    if (!worked_at) continue;
    struct stat st {};
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_call_at(root, name, errno);
    }
    if (S_ISLNK(st.st_mode)) return OperationEntry{name, true};
    if (own && (!found || found->link)) found = OperationEntry{name, false};
  }
}

// What an update of the request leaves in the prefix once its stage is
// promoted (and while it switches bin's members to it), when nothing
// records it: its version's tree, of which the store holds no receipt.
Result<bool> unrecorded_update_tree(int root, const Intent& intent) {
  if (intent.kind != IntentKind::update || !TOLO_TRY(open_entry_if_present(root, intent.version))) return false;
  const std::vector<std::string> receipts = TOLO_TRY(list_receipt_versions(root, intent.command));
  return std::ranges::find(receipts, intent.version) == receipts.end();
}

// Whether the operation's installation left a stage that is not yet in
// place: the same apply takes it away and runs the installation again, which
// ends with nothing pending when a change made since the admission stands
// in its way.
Result<bool> stage_standing(int root, std::string_view command) {
  const StoredRecord stored = TOLO_TRY(read_software_record(root, installation_record_key(command)));
  if (!stored.payload) return false;
  const installation::Record record = TOLO_TRY(decode_installation_record(*stored.payload));
  if (record.phase == installation::Phase::promoted) return false;
  return TOLO_TRY(open_entry_if_present(root, record.stage)).has_value();
}

constexpr std::string_view kPutBack = "put the directory it leads to back in its place (in place of the link)";

// What applying the same plan again does to an operation that changed the
// prefix, and the way past a link in its way as the apply names it.
std::string same_plan_ends(int root, std::string_view prefix_path, const AgentRelease& release) {
  std::string ends = "applying the same plan again finishes it";
  if (auto standing = stage_standing(root, release.command); standing && *standing)
    ends += fmt::format(
        ", or takes back what it made, leaving nothing pending, where a change made to {} since its admission "
        "stands in its way",
        prefix_path);
  if (auto entry = find_operation_entry(root, release.command, release.version); entry && *entry && (*entry)->link)
    ends += fmt::format("; {} {}: {} first", join_path(prefix_path, (*entry)->name), kLinkNotDirectory,
                        (*entry)->name == "bin" ? kPutBack : "move it out of the prefix");
  return ends;
}

// An operation admitted and then stopped that can no longer be cancelled:
// its steps changed the prefix, or the prefix changed since. What ends it
// is the same plan applied again. An operation that did nothing, met by a
// link where its scope saw a directory, is cancelled once that directory is
// back in its place.
std::unexpected<ProviderError> under_way(int root, const SoftwarePrefix& locked, const SoftwarePlanRequest& request,
                                         const Intent& intent, const AgentRelease& release, bool recorded_steps,
                                         std::optional<std::string> link) {
  const std::string operation = fmt::format("{} {}", display_operation(request.operation), request.operation_id);
  // Changed outside what its steps work at, with no stage to take back:
  // the same apply refuses and keeps it recorded until that is undone.
  if (recorded_steps && !stage_standing(root, release.command).value_or(true))
    if (auto scope = check_recorded_steps_scope(locked, intent);
        !scope && scope.error().mark == FailureMark::prefix_changed_outside)
      return fail(ErrorCode::recovery_required,
                  "{}; {} has already changed {}, so it can no longer be cancelled; {}: once what changed is as it "
                  "was, applying the same plan again finishes it",
                  kSoftwareRecordMessage, operation, locked.path, kChangedOutsideOperation);
  if (recorded_steps)
    return fail(ErrorCode::recovery_required, "{}; {} has already changed {}, so it can no longer be cancelled: {}",
                kSoftwareRecordMessage, operation, locked.path, same_plan_ends(root, locked.path, release));
  if (!link)
    if (auto entry = find_operation_entry(root, release.command, release.version); entry && *entry && (*entry)->link)
      link = join_path(locked.path, (*entry)->name);
  if (link)
    return fail(ErrorCode::recovery_required,
                "{}; {} {}, so {} cannot be cancelled while it stands there: {}, then apply the same plan with "
                "--cancel again",
                kSoftwareRecordMessage, *link, kLinkNotDirectory, operation, kPutBack);
  return fail(ErrorCode::recovery_required,
              "{}; {} changed since {} was admitted, so it can no longer be cancelled: applying the same plan again "
              "finishes it, or takes it back, leaving nothing pending, where that change stands in its way",
              kSoftwareRecordMessage, locked.path, operation);
}

// The path a refusal names as a link in the prefix, if it does.
std::optional<std::string> named_link(const ProviderError& error) {
  if (!names_link_in_prefix(error.mark) || !error.cause) return std::nullopt;
  return error.cause->path;
}

// Nothing recorded of the operation, yet something of an operation of the
// command stands in the prefix held at `root`: its records were kept
// elsewhere (the store moved away), so a cancellation here would answer for
// a prefix still holding what the operation did. A link at a name only an
// operation uses (its quarantine or stage, moved out of the prefix) counts
// too. Looks only.
Result<void> refuse_unrecorded_leftover(PrefixAt root, const SoftwarePlanRequest& request, const Intent& intent,
                                        const AgentRelease& release) {
  std::optional<std::string> left;
  if (std::optional<OperationEntry> entry = TOLO_TRY(find_operation_entry(root.fd, release.command, release.version));
      entry && (!entry->link || (entry->name != "bin" && entry->name != release.version)))
    left = entry->name;
  if (!left && TOLO_TRY(unrecorded_update_tree(root.fd, intent))) left = intent.version;
  // A prefix that still has the digest the plan was made over holds
  // nothing the plan's operation made: what stands there stood before it.
  if (left &&
      TOLO_TRY(observe_held_prefix_digest(root.fd, kPrefixControlName)).digest == request.expected_software_digest)
    left.reset();
  if (left)
    return fail(ErrorCode::recovery_required,
                "{}; {} was left by a software operation that {} records nothing of, so nothing was cancelled: "
                "put the store directory it was recorded in back at {} (in place of what stands there now), then "
                "apply the same plan with --cancel again; if that directory is gone, nothing can take the "
                "operation back: software_install of {} installs {} again over what stands and exposes it",
                kSoftwareRecordMessage, join_path(root.path, *left), root.path,
                join_path(root.path, kSoftwareControlDirectory), release.version, release.version);
  return {};
}

Result<void> record_cancellation(const SoftwarePrefix& locked, const SoftwarePlanRequest& request,
                                 const Intent& intent, const AgentRelease& release) {
  TOLO_TRY(find_recorded_software_operation(locked, intent));
  UniqueFd root = TOLO_TRY(reopen_locked_prefix(locked));
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_recorded_software_operation(locked, intent));
  if (!row) {
    TOLO_TRY_VOID(refuse_unrecorded_leftover(locked.at(), request, intent, release));
    const operation::Record record = TOLO_TRY(bind_software_operation(root.get(), intent, release, std::nullopt));
    TOLO_TRY_VOID(recheck_locked_prefix(locked));
    return insert_finished_software_operation(root.get(), record);
  }
  if (row->intent.control != kPrefixControlName || row->intent.allocation) return record_inconsistent();
  if (!row->outcome) {
    // Admitted by an earlier apply: closed only while it has done nothing.
    if (TOLO_TRY(store_has_pending_records(root.get(), intent.binding)))
      return under_way(root.get(), locked, request, intent, release, true, std::nullopt);
    if (auto unchanged = check_operation_scope_unchanged(*row, locked); !unchanged) {
      if (unchanged.error().mark == FailureMark::prefix_changed_outside)
        return under_way(root.get(), locked, request, intent, release, false, std::nullopt);
      if (std::optional<std::string> link = named_link(unchanged.error()))
        return under_way(root.get(), locked, request, intent, release, false, std::move(link));
      return unchanged;
    }
    if (row->intent.bin_was_absent && TOLO_TRY(open_entry_if_present(root.get(), "bin"))) return record_inconsistent();
    return finish_software_operation(root.get(), intent.binding, std::nullopt, Outcome::cancelled());
  }
  if (row->outcome->kind != Outcome::Kind::cancelled) return already_finished(locked, request, release, *row->outcome);
  return {};
}

}  // namespace

ProtocolResult<json::Value> cancel_software_operation(const HarnessDescriptor& descriptor, std::string_view prefix,
                                                      const SoftwarePlanRequest& request, std::size_t artifact_count) {
  IntentKind kind = IntentKind::update;
  switch (request.operation) {
    case Operation::software_update: kind = IntentKind::update; break;
    case Operation::software_remove: kind = IntentKind::remove; break;
    default:
      // An install stopped part way is never taken back by a cancellation:
      // only its own plan, applied again, ends it.
      if (request.operation == Operation::software_install)
        if (auto root = open_absolute_directory(prefix);
            root && software_operation_pending(root->get(), operation::Binding{request.operation_id, request.plan_digest}))
          if (auto release = select_release_version(*descriptor.release_catalog, request.software_version))
            return refuse(ReasonCode::unsupported_operation,
                          "software cancellation requires an exact update or removal plan; {} {} has not finished "
                          "under {}, and an install is never cancelled: {}",
                          display_operation(request.operation), request.operation_id, prefix,
                          same_plan_ends(root->get(), prefix, *release));
      return refuse(ReasonCode::unsupported_operation, "software cancellation requires an exact update or removal plan");
  }
  if (artifact_count != 0)
    return refuse(ReasonCode::unsupported_operation, "software cancellation takes no downloaded artifact");
  const AgentRelease release = TOLO_TRY(select_release_version(*descriptor.release_catalog, request.software_version));
  const Intent intent =
      TOLO_TRY_PROTOCOL(build_software_intent(request.operation_id, request.plan_digest, release, kind));
  const auto refused = [](ProviderError error) {
    // The link is never followed; once it is gone the cancellation, which
    // binds no digest of the prefix, goes through.
    if (names_link_in_prefix(error.mark))
      error.way_out = Clause{"move it out of the prefix, then apply the same plan with --cancel again"};
    return std::unexpected(to_protocol_error(std::move(error)));
  };
  // Without a store nothing records the operation, and the lock would make
  // the store's directory: what refuses the cancellation then is decided
  // first, so that a refusal creates nothing.
  if (auto held = open_absolute_directory(prefix); held && !software_store_may_exist(held->get()))
    if (auto clear = refuse_unrecorded_leftover(PrefixAt{prefix, held->get()}, request, intent, release); !clear)
      return refused(std::move(clear).error());
  const SoftwarePrefix locked = TOLO_TRY_PROTOCOL(lock_software_prefix(prefix));
  if (auto recorded = record_cancellation(locked, request, intent, release); !recorded)
    return refused(std::move(recorded).error());

  json::Object answer;
  answer.push("state", "cancelled");
  answer.push("operation", display_operation(request.operation));
  answer.push("operation_id", request.operation_id);
  answer.push("command", release.command);
  answer.push("version", release.version);
  answer.push("software_changed", false);
  answer.push("expected_software_digest", request.expected_software_digest);
  return json::Value(std::move(answer));
}

}  // namespace tolo
