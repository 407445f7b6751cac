#include "software/plan/cancellation.hpp"

#include "home/release_catalog/release_catalog.hpp"
#include "software/admission/operation_admission.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/plan/plan_application.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"

namespace tolo {

namespace {

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

Result<void> record_cancellation(const SoftwarePrefix& locked, const Intent& intent, const AgentRelease& release) {
  TOLO_TRY(find_recorded_software_operation(locked, intent));
  UniqueFd root = TOLO_TRY(open_absolute_directory(locked.path));
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_recorded_software_operation(locked, intent));
  if (!row) {
    const operation::Record record = TOLO_TRY(bind_software_operation(root.get(), intent, release, std::nullopt));
    TOLO_TRY_VOID(recheck_locked_prefix(locked));
    return insert_finished_software_operation(root.get(), record);
  }
  if (row->intent.control != kPrefixControlName || row->intent.allocation) return inconsistent();
  if (!row->outcome) {
    // Admitted by an earlier apply: closed only while it has done nothing.
    TOLO_TRY_VOID(check_operation_scope_unchanged(*row, locked));
    if (row->intent.bin_was_absent && TOLO_TRY(open_entry_if_present(root.get(), "bin"))) return inconsistent();
    return finish_software_operation(root.get(), intent.binding, std::nullopt, Outcome::cancelled());
  }
  if (row->outcome->kind != Outcome::Kind::cancelled) return inconsistent();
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
      return refuse(ReasonCode::unsupported_operation, "software cancellation requires an exact update or removal plan");
  }
  if (artifact_count != 0)
    return refuse(ReasonCode::unsupported_operation, "software cancellation takes no downloaded artifact");
  const AgentRelease release = TOLO_TRY(select_release_version(*descriptor.release_catalog, request.software_version));
  const Intent intent =
      TOLO_TRY_PROTOCOL(build_software_intent(request.operation_id, request.plan_digest, release, kind));
  const SoftwarePrefix locked = TOLO_TRY_PROTOCOL(lock_software_prefix(prefix));
  if (auto recorded = record_cancellation(locked, intent, release); !recorded) {
    ProviderError error = std::move(recorded).error();
    // The link is never followed; once it is gone the cancellation, which
    // binds no digest of the prefix, goes through.
    if (names_link_in_prefix(error.message))
      error.message += "; move it out of the prefix, then apply the same plan with --cancel again";
    return std::unexpected(to_protocol_error(std::move(error)));
  }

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
