#include "setup-core/src/apply/maintenance_transaction.hpp"

#include "setup-core/src/journal/held_control_files.hpp"
#include "backups/backup_pool.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "backups/capture_mode.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/setup_catalog/catalog_loader.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/maintenance_plan.hpp"
#include "provider-v3/src/plan/plan_builder.hpp"
#include "setup-core/src/apply/configuration_apply.hpp"
#include "setup-core/src/apply/target_observation.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "model/identity_exclusions.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

namespace {

ProtocolResult<AdmittedPlan> plan_resolved_change(const HarnessDescriptor& descriptor, const ResolvedTarget& resolved,
                                                  MaintenanceChange change, std::int64_t now_seconds,
                                                  const ForwardEngineView& forward) {
  const std::string& root = resolved.canonical_path;
  // Held for the planning's life, as plan-operation holds them: the guard,
  // the records and the pool are read beneath these directories, never by
  // their paths again.
  const PoolLocation location = locate_backup_pool(resolved);
  const HeldControlFiles held_files = TOLO_TRY_PROTOCOL(hold_control_files(location));
  // As plan-operation: nothing is planned, and so nothing created or
  // annotated, over a target that asks for recovery first, or whose forward
  // operation has not finished.
  TOLO_TRY(require_target_recovered(descriptor, location, held_files.control_fd(), forward));
  ProviderRecords records(descriptor, root);
  if (forward.refuse_unfinished) TOLO_TRY(forward.refuse_unfinished(resolved, records));
  // The apply refuses a target whose keys only forward configuration can
  // take back, or whose record is damaged; said first, before a restore's
  // slot is chosen, the refusal names what gets out of it.
  TOLO_TRY(refuse_structured_contributions(descriptor, resolved, records));

  // A setup's files are copied into the target as they lie in the catalog;
  // a link could point the copy anywhere on the machine and a FIFO could hang
  // it, so the tree is held to what the catalog itself accepts when it loads.
  if (const auto* payload = std::get_if<apply_kind::SetupPayload>(&change.kind); payload && payload->setup)
    TOLO_TRY_VOID(list_catalog_tree(payload->setup->home_path));

  LoadedProviderState state = TOLO_TRY(read_target_state(descriptor, resolved, records));

  // Only a restore reads the pool before the target is measured; the other
  // changes create the control storage once the measurement stands.
  std::optional<std::string> restore_ref;
  std::optional<std::string> restore_target_digest;
  std::string pool_path = join_path(resolved.control_directory(), kBackupPoolName);
  if (change.operation == Operation::restore) {
    const std::string control = TOLO_TRY_PROTOCOL(ensure_private_directory(resolved));
    const BackupPool pool = TOLO_TRY_PROTOCOL(create_backup_pool(control));
    pool_path = pool.path;
    // Held once made, while the slot is chosen and its payload read.
    const HeldControlFiles held = TOLO_TRY_PROTOCOL(hold_control_files(locate_backup_pool(resolved)));
    auto* restore = std::get_if<apply_kind::Restore>(&change.kind);
    if (!restore) return std::unexpected(restore_effect_required_error());
    const auto named = restore->backup_ref ? std::optional<std::string_view>(*restore->backup_ref) : std::nullopt;
    SlotRecord slot = TOLO_TRY(select_restore_backup(descriptor, pool.path, named));
    const std::optional<HeldRoot> held_slot = hold_slot_directory(pool.path, slot.backup_ref);
    const std::string payload = TOLO_TRY_PROTOCOL(open_completed_slot_payload(descriptor, pool.path, slot.backup_ref));
    // The digest the restore will produce, measured as plan-operation
    // measures it for the same slot.
    restore_target_digest = TOLO_TRY(measure_restore_scope(descriptor, payload, slot, root));
    // From here on the plan, the journal and the answer name the slot, also
    // when the command let the newest one be chosen.
    restore->backup_ref = slot.backup_ref;
    restore->restore_target_digest = restore_target_digest;
    restore_ref = std::move(slot.backup_ref);
  }

  const auto capture_ref = restore_ref ? std::optional<std::string_view>(*restore_ref) : std::nullopt;
  TargetObservation seen = TOLO_TRY(observe_target(
      descriptor, resolved, std::move(state),
      ObservationRequest{change.operation, std::nullopt, std::nullopt, pool_path, capture_ref}));
  const DigestText& expected = seen.expected_target_digest;
  const DigestText build_digest = TOLO_TRY(compute_provider_build_digest(descriptor));
  const ProjectionProfile profile = TOLO_TRY(global_projection_profile(descriptor));
  std::string operation_id = derive_operation_id(descriptor, expected, now_seconds);
  std::optional<NativeCapture>& capture = seen.capture;
  const std::string control = TOLO_TRY_PROTOCOL(ensure_private_directory(resolved));
  TOLO_TRY_PROTOCOL(create_backup_pool(control));

  const auto display = change.facts.setup_stable_id
                           ? std::optional<std::string_view>(*change.facts.setup_stable_id)
                           : std::nullopt;
  PlanDraft draft;
  draft.effects = describe_plan_effects(descriptor, change.kind, display);
  draft.provider_id = std::string(descriptor.provider_id);
  draft.provider_version = std::string(descriptor.version);
  draft.provider_build_digest = build_digest;
  draft.provider_release_digest = build_digest;
  draft.operation_id = operation_id;
  draft.canonical_target = lossy_utf8(root);
  draft.expected_target_digest = expected;
  draft.projection_profile_digest = profile.digest;
  draft.expires_at = plan_expiry_text(now_seconds);
  draft.operation = change.operation;
  draft.backup_ref = restore_ref;
  draft.restore_target_digest = std::move(restore_target_digest);
  draft.native_capture = std::move(capture);
  const ProviderPlan plan = TOLO_TRY(check_and_build_plan(std::move(draft)));
  const DigestText plan_digest = TOLO_TRY(compute_plan_digest(plan));

  AdmittedPlan admitted;
  admitted.operation_id = std::move(operation_id);
  admitted.plan_digest = plan_digest;
  admitted.expected_target_digest = expected;
  admitted.setup_facts = std::move(change.facts);
  admitted.plan = serialize_plan_artifact_for_apply(plan);
  admitted.kind = std::move(change.kind);
  admitted.target_scope = std::nullopt;
  admitted.operation = change.operation;
  admitted.target = resolved;
  return admitted;
}

}  // namespace

ProtocolResult<AdmittedPlan> plan_maintenance_change(const HarnessDescriptor& descriptor, std::string_view target,
                                                     MaintenanceChange change, std::int64_t now_seconds,
                                                     const ForwardEngineView& forward) {
  const ResolvedTarget resolved = TOLO_TRY_PROTOCOL(resolve_target_directory(target, descriptor.control_directory));
  return plan_resolved_change(descriptor, resolved, std::move(change), now_seconds, forward);
}

ProtocolResult<json::Value> plan_and_apply_maintenance_change(const HarnessDescriptor& descriptor,
                                                              std::string_view target, MaintenanceChange change,
                                                              const ForwardEngineView& forward,
                                                              LeftInPlaceSlots* left_slots) {
  // Held from the planning through the apply: the apply measures, captures
  // and changes the very directories the plan was made from, never the
  // target's path resolved again in between.
  const ResolvedTarget resolved = TOLO_TRY_PROTOCOL(resolve_target_directory(target, descriptor.control_directory));
  const HeldControlFiles held_files = TOLO_TRY_PROTOCOL(hold_control_files(locate_backup_pool(resolved)));
  const AdmittedPlan admitted =
      TOLO_TRY(plan_resolved_change(descriptor, resolved, std::move(change), realtime_seconds(), forward));
  return apply_configuration_plan(descriptor, admitted, forward, left_slots);
}

}  // namespace tolo
