/*
 * Turns one parsed planning request into a plan document by passing it through a fixed series of
 * checks that each stop at the first refusal. The recovery guard comes first, then the request's
 * flags, then the recorded state and an observation of the target, and last the branch for the
 * operation. That branch and the steps after it fill one shared draft, which is checked and built
 * into the plan at the end. Forward and software plans skip the guards on unfinished work, foreign
 * homes and links that the other operations pass. The same observation feeds the link check, the
 * effect lines and the expected digest, so these agree with each other.
 */
#include "harness-runtime/src/wire/plan_operation.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "setup-core/src/journal/held_control_files.hpp"
#include "backups/capture_guards.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "forward/admission/operation_state.hpp"
#include "forward/plan/forward_plans.hpp"
#include "forward/request/refusal_cause.hpp"
#include "forward/store/engine_view.hpp"
#include "forward/store/store_set_aside.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/instruction_region/region_change.hpp"
#include "harness-runtime/src/wire/not_carried.hpp"
#include "backups/capture_mode.hpp"
#include "home/native/foreign_home.hpp"
#include "home/native/native_file_set.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"
#include "provider-v3/src/plan/admission.hpp"
#include "provider-v3/src/plan/bundle_plan.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/plan_builder.hpp"
#include "provider-v3/src/plan/scope_binding.hpp"
#include "setup-core/src/apply/target_observation.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/plan/plan_checks.hpp"
#include "software/plan/plan_narrative.hpp"
#include "model/identity_exclusions.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {
namespace {

// A forward plan binds only a bundle install, replace or remove and none of
// the members a forward plan never carries.
ProtocolResult<void> check_forward_request(const request::PlanOperation& r) {
  // Install and replace need a bundle and remove must come without one. A remove that names a
  // bundle therefore fails the test below, as does any backup, reset or software operation.
  const bool bundle_operation =
      ((r.operation == Operation::install || r.operation == Operation::replace) && r.bundle) ||
      (r.operation == Operation::remove && !r.bundle);
  // The value is read without a test for presence, so the caller must have seen that the request
  // carries a recovery mode. Once this passes, later code can take the mere presence of the member
  // to mean forward.
  if (*r.recovery_mode != "forward")
    return std::unexpected(
        forward_plan_mismatch_error(fmt::format("--recovery-mode takes forward, not {}", *r.recovery_mode)));
  // The target scope is left out of this list on purpose of the contract: a forward plan may carry
  // one, and it is passed on to the forward planner.
  if (!bundle_operation || r.backup_ref || r.capture_mode || r.permission_profile || r.prefix || r.software_version ||
      r.instruction_section)
    return std::unexpected(forward_plan_mismatch_error());
  // The id is judged before anything on the target is read, and the reason it cannot be recorded
  // becomes the text of the refusal.
  if (auto why = forward::unrecordable_operation_id(r.operation_id))
    return std::unexpected(forward_plan_mismatch_error(*why));
  return {};
}

// The scopes the descriptor publishes a projection profile for.
ProtocolResult<void> check_declared_scope(const HarnessDescriptor& descriptor, std::optional<TargetScope> scope) {
  // A request without a scope passes here whatever the descriptor declares.
  if (!scope) return {};
  std::vector<std::string> declared;
  bool found = false;
  for (const auto& declaration : descriptor.scoped_profiles) {
    // A profile without a scope can neither match the request nor be offered in the refusal, so it
    // is skipped for both uses.
    if (!declaration.scope) continue;
    declared.emplace_back(display_target_scope(*declaration.scope));
    // The loop runs on after a match so that it has one simple shape; the collected names are used
    // just for the refusal.
    found = found || declaration.scope == scope;
  }
  if (found) return {};
  return refuse(ReasonCode::unsupported_operation,
                "--target-scope {} names a target this provider publishes no projection profile for; it declares {}",
                display_target_scope(*scope), fmt::join(declared, ", "));
}

// Flags that mean nothing to the operation are refused rather than echoed
// into a plan that would never read them.
ProtocolResult<void> check_operation_flags(const request::PlanOperation& r) {
  // Each test below looks at a flag that is present but has no use for the operation. Apart from
  // the instruction section, a flag that is missing is not refused here: an install without a
  // bundle passes and is judged by its planner.
  const auto name = display_operation(r.operation);
  const bool software = is_software_operation(r.operation);
  if (!software && r.prefix)
    return refuse(ReasonCode::unsupported_operation,
                  "{} configures a target and installs no program, so --prefix {} means nothing to it", name, *r.prefix);
  if (!software && r.software_version)
    return refuse(ReasonCode::unsupported_operation, "{} installs no program, so --software-version {} means nothing to it",
                  name, *r.software_version);
  // Detaching a region is refused with a section too, since it takes the region out and has no new
  // bytes to read.
  if (r.instruction_section && r.operation != Operation::patch_instruction_region)
    return refuse(ReasonCode::unsupported_operation,
                  "{} takes no instruction section; patch_instruction_region is the operation that reads "
                  "--instruction-section",
                  name);
  // An empty section counts as a missing one, so the patch branch further on can rely on having
  // bytes to work with.
  if (r.operation == Operation::patch_instruction_region && (!r.instruction_section || r.instruction_section->empty()))
    return refuse(ReasonCode::unsupported_operation, "patch_instruction_region needs --instruction-section with marked bytes");
  if (r.target_scope &&
      is_instruction_operation(r.operation))
    return refuse(ReasonCode::unsupported_operation,
                  "{} acts on the user-global instruction surface; --target-scope {} names a scoped target where this "
                  "provider declares none",
                  name, display_target_scope(*r.target_scope));
  if (r.bundle && r.operation != Operation::install && r.operation != Operation::replace &&
      r.operation != Operation::remove)
    return refuse(ReasonCode::unsupported_operation,
                  "{} reads no bundle, so one named for it would be echoed into the plan and never read; install, "
                  "replace and remove are the operations that take one",
                  name);
  return {};
}

// Accepts an absent profile, or one whose text equals an offered name exactly, letter case
// included. A descriptor that offers none refuses every named profile and shows an empty list.
ProtocolResult<void> check_permission_profile(const HarnessDescriptor& descriptor,
                                              const std::optional<std::string>& profile) {
  if (!profile) return {};
  const auto& offered = descriptor.permission_profiles;
  if (std::find(offered.begin(), offered.end(), *profile) != offered.end()) return {};
  // The offered names are listed as a bracketed list of quoted names; the
  // text that was given is shown as it was given.
  std::vector<std::string> names;
  for (auto name : offered) names.push_back(quoted(name));
  return refuse(ReasonCode::unsupported_permission_profile, "{} is not a permission profile {} declares; it offers [{}]",
                *profile, descriptor.provider_id, fmt::join(names, ", "));
}

// The paths a backup will copy, examined for symbolic links before planning
// promises a capture of them.
ProtocolResult<std::vector<std::string>> link_check_paths(const HarnessDescriptor& descriptor,
                                                          const std::string& target,
                                                          const request::PlanOperation& r,
                                                          const TargetObservation& seen) {
  const std::vector<std::string>& owned = seen.owned;
  switch (r.operation) {
    case Operation::patch_instruction_region:
    case Operation::detach_instruction_region: {
      // A patch may write the instruction file before any record lists it, so the file is added to
      // the owned paths. The search first keeps it from appearing twice.
      std::vector<std::string> paths = owned;
      const std::string instruction(descriptor.instruction_file);
      if (std::find(paths.begin(), paths.end(), instruction) == paths.end()) paths.push_back(instruction);
      return paths;
    }
    case Operation::backup: {
      // The listing of what is present is used just when nothing is owned and no state exists at
      // all. A state that exists but owns nothing gives an empty list, because the record is then
      // the answer.
      if (!owned.empty() || seen.state.kind != LoadedProviderState::Kind::absent) return owned;
      return list_present_native_paths(descriptor, target, r.target_scope);
    }
    // Reset empties whole namespaces, so their names are examined whether or not a record lists
    // anything beneath them.
    case Operation::reset: return managed_native_names(descriptor, r.target_scope);
    default: return owned;
  }
}

// The scope's managed entries present at the target root.
std::vector<std::string> present_managed_entries(const HarnessDescriptor& descriptor, const std::string& target,
                                                 std::optional<TargetScope> scope) {
  std::vector<std::string> present;
  for (auto& name : managed_native_names(descriptor, scope)) {
    struct stat st {};
    if (stat_held_path(join_path(target, name), st, false) == 0) present.push_back(std::move(name));
  }
  return present;
}

// A software plan's own members: the prefix and its digest (the prefix
// observed before and after the narrative, which must agree), the settled
// version, the one artifact and the lines.
ProtocolResult<void> plan_software_members(const HarnessDescriptor& descriptor, const request::PlanOperation& r,
                                           PlanDraft& draft) {
  // This must stay ahead of the observation below, which reads the prefix without testing for it.
  if (!r.prefix) return std::unexpected(make_prefix_required_error());
  const PrefixObservation before = TOLO_TRY_PROTOCOL(observe_prefix_digest(*r.prefix, kPrefixControlName));
  const auto version = r.software_version ? std::optional<std::string_view>(*r.software_version) : std::nullopt;
  SoftwarePlanNarrative narrative =
      TOLO_TRY(describe_software_plan(*descriptor.release_catalog, *r.prefix, r.operation, version));
  const PrefixObservation after = TOLO_TRY_PROTOCOL(observe_prefix_digest(*r.prefix, kPrefixControlName));
  // The narrative was read between the two observations. Were a file replaced meanwhile, its lines
  // could describe one state and the digest another, so differing digests end the planning as
  // stale.
  if (after.digest != before.digest) return refuse(ReasonCode::stale, "software prefix changed during planning");
  draft.software_prefix = lossy_utf8(*r.prefix);
  draft.expected_software_digest = before.digest;
  // The version comes from the narrative and not from the request, which may have named none.
  draft.software_version = std::move(narrative.version);
  draft.software_artifacts = std::move(narrative.artifacts);
  draft.effects = std::move(narrative.effects);
  return {};
}

// What the operation itself contributes to the draft: its effect lines and
// its own members.
ProtocolResult<void> plan_operation_members(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                            const request::PlanOperation& r, const TargetObservation& seen,
                                            PlanDraft& draft) {
  const LoadedProviderState& state = seen.state;
  const std::string& target = location.target.canonical_path;
  const auto name = display_operation(r.operation);
  // A forward store found damaged where the dry run read it is named, with
  // what moves it aside.
  const auto forward_planned = [&](ProtocolResult<std::vector<std::string>> effects) -> ProtocolResult<void> {
    // Both forward branches pass through here, so a refusal from either is worded the same way and
    // the draft's effects stay untouched by a failed dry run.
    if (!effects) return std::unexpected(name_damaged_store(std::move(effects).error(), location.target));
    draft.effects = std::move(*effects);
    return {};
  };
  switch (r.operation) {
    case Operation::install:
    case Operation::replace:
      // The mode was checked to be forward before this point, so its presence alone picks the
      // planner.
      if (r.recovery_mode) {
        return forward_planned(forward::plan_forward_configuration(descriptor, location.target, state, r.operation,
                                                                   r.bundle, r.target_scope, r.operation_id));
      }
      draft.effects = TOLO_TRY(plan_bundle_configuration(descriptor, r.operation, r.bundle, r.target_scope));
      return {};
    case Operation::backup:
      draft.effects.push_back(fmt::format("capture {} into a new backup slot", lossy_utf8(target)));
      return {};
    case Operation::restore: {
      const auto ref = r.backup_ref ? std::optional<std::string_view>(*r.backup_ref) : std::nullopt;
      SlotRecord slot = TOLO_TRY(select_restore_backup(descriptor, location.pool.path, ref));
      // This looks unused but must live to the end of the branch: the payload is opened and
      // measured while the slot's directory is held. Dropping it would let those reads go by path
      // again.
      const std::optional<HeldRoot> held_slot = hold_slot_directory(location.pool.path, slot.backup_ref);
      const std::string payload = TOLO_TRY_PROTOCOL(open_completed_slot_payload(descriptor, location.pool.path, slot.backup_ref));
      draft.restore_target_digest = TOLO_TRY(measure_restore_scope(descriptor, payload, slot, target));
      draft.effects.emplace_back("capture the current target before restoring");
      draft.effects.push_back(fmt::format("restore the target from {}", slot.backup_ref));
      // Moved last, because the effect line above still reads the reference. The plan thus names
      // the slot that was selected, even when the request named none.
      draft.backup_ref = std::move(slot.backup_ref);
      return {};
    }
    case Operation::remove: {
      const bool recorded = state.kind == LoadedProviderState::Kind::current;
      // A forward remove takes back only what the records name, file by
      // file, so it needs no guess about whose the entries are.
      if (r.recovery_mode) {
        return forward_planned(forward::plan_forward_withdrawal(descriptor, location.target, state, r.target_scope,
                                                                r.operation_id));
      }
      // Without a record of this provider's writes, a removal could only
      // guess whose the entries at the root are; refuse instead of planning
      // a removal of nothing over them.
      if (!recorded) {
        // The refusal depends on something being there. With no record and no managed entry at the
        // root, planning goes on; with no record and one such entry, it stops and names that
        // entry.
        const auto present = present_managed_entries(descriptor, target, r.target_scope);
        if (!present.empty()) return std::unexpected(no_recorded_setup_error(descriptor, target, present));
      }
      RemovalPlan removal = TOLO_TRY(plan_configuration_removal(descriptor, seen.recorded, r));
      draft.effects = std::move(removal.effects);
      draft.end_state = std::move(removal.end_states);
      return {};
    }
    case Operation::reset: {
      // Unlike remove, this refuses without a current record even when the target holds nothing,
      // since whole namespaces would be emptied rather than recorded files.
      if (!state.current_state())
        return refuse(ReasonCode::unsupported_operation,
                      "reset empties declared namespaces whole, and {} holds no record of this provider writing here; "
                      "refused rather than guessing whose files those are",
                      target);
      draft.effects = whole_entry_removal_note(descriptor);
      return {};
    }
    case Operation::software_install:
    case Operation::software_update:
    case Operation::software_remove: return plan_software_members(descriptor, r, draft);
    // Starting the program is a request of its own and has no plan, but the operation value
    // exists, so it is answered here.
    case Operation::launch:
      return refuse(ReasonCode::unsupported_operation, "{} is not declared by this provider", name);
    case Operation::patch_instruction_region:
    case Operation::detach_instruction_region: {
      const auto section =
          r.instruction_section ? std::optional<std::string_view>(*r.instruction_section) : std::nullopt;
      // The change is worked out but not written. Its resulting text goes into the draft together
      // with the digest and presence of the file it was computed from, so the result stays tied to
      // what was observed.
      InstructionRegionChange change =
          r.operation == Operation::patch_instruction_region
              ? TOLO_TRY(prepare_patch_instruction_region(descriptor, target, section))
              : TOLO_TRY(prepare_detach_instruction_region(descriptor, target));
      draft.effects = std::move(change.effects);
      draft.instruction_path = std::move(change.instruction_path);
      draft.instruction_text = std::move(change.resulting_text);
      draft.instruction_observed_digest = std::move(change.observed_digest);
      draft.instruction_observed_present = change.observed_present;
      return {};
    }
  }
  // Every case above returns, so this is reached just for a value outside the listed operations.
  // The switch has no default label, which lets a compiler warn when an operation is added without
  // a branch.
  return {};
}

}  // namespace

namespace {

// The order of the steps matters: the guards must pass before the state is trusted for decisions,
// and the observation must exist before the link check and the draft, which both read it.
ProtocolResult<json::Value> plan_operation(const HarnessDescriptor& descriptor, const request::PlanOperation& r) {
  const bool forward = r.recovery_mode.has_value();
  const bool software = is_software_operation(r.operation);
  // Done before the target is located, so a request that cannot be a forward plan is refused
  // without reading the disk. It also means a stray prefix gets the forward mismatch answer here,
  // not the one from the flag checks below.
  if (forward) TOLO_TRY(check_forward_request(r));

  // Nothing may be planned over an operation that still asks for recovery.
  const PoolLocation location = TOLO_TRY(locate_backup_pool_for_planning(descriptor, r.target));
  const std::string& target = location.target.canonical_path;
  // Held for the planning's life: the guard, the pool and a restore's slot
  // are read beneath these directories, never by their paths again.
  const HeldControlFiles held = TOLO_TRY_PROTOCOL(hold_control_files(location));
  const ForwardEngineView forward_engine = forward::engine_view(descriptor);
  // This comes ahead of the flag checks, so a target that needs recovery is reported first even
  // when the request has other faults.
  TOLO_TRY(require_target_recovered(descriptor, location, forward_engine));
  // Read once, for every step below that decides by it.
  ProviderRecords records(descriptor, target);
  // Other operations must not be planned across an unfinished forward change or contributions they
  // do not handle. Both checks use the same records object as the state read below.
  if (!forward && !software) {
    TOLO_TRY(forward_engine.refuse_unfinished(location.target, records));
    TOLO_TRY(refuse_structured_contributions(descriptor, location.target, records));
  }

  TOLO_TRY(check_declared_scope(descriptor, r.target_scope));
  TOLO_TRY(check_operation_flags(r));
  TOLO_TRY(check_permission_profile(descriptor, r.permission_profile));
  // The parsed time is dropped and the original text goes into the plan. This line tests the shape
  // alone, so a well-formed time already past is not refused here.
  if (!parse_expiry_timestamp(r.expires_at))
    return refuse(ReasonCode::stale,
                  "the expiry {} is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no plan made from it could ever "
                  "be applied",
                  r.expires_at);
  LoadedProviderState state = TOLO_TRY(read_target_state(descriptor, location.target, records));
  TOLO_TRY(check_plan_scope_binding(descriptor, state, target, r.target_scope));

  // Measure what the operation owns, as apply will measure it again.
  const auto capture_mode = r.capture_mode ? std::optional<std::string_view>(*r.capture_mode) : std::nullopt;
  const auto restore_ref = r.backup_ref ? std::optional<std::string_view>(*r.backup_ref) : std::nullopt;
  // The state is moved into the observation, so from here on it must be read through that result.
  // The capture mode and restore reference are views into the request, which has to outlive this
  // call.
  TargetObservation seen = TOLO_TRY(observe_target(
      descriptor, location.target, std::move(state),
      ObservationRequest{r.operation, r.target_scope, capture_mode, location.pool.path, restore_ref}));
  const ProjectionProfile profile = TOLO_TRY(select_projection_profile(descriptor, r.target_scope));
  const DigestText build_digest = TOLO_TRY(compute_provider_build_digest(descriptor));

  // These guards need the observed state and owned paths, and they run before any effect line
  // promises work on those paths.
  if (!forward && !software) {
    TOLO_TRY(detect_foreign_home(descriptor, seen.state, target, r.target_scope));
    const auto linked = TOLO_TRY(link_check_paths(descriptor, target, r, seen));
    TOLO_TRY(refuse_linked_owned_paths(target, linked));
  }

  PlanDraft draft;
  TOLO_TRY(plan_operation_members(descriptor, location, r, seen, draft));
  // A reference, not a copy: the capture is still inside the observation and is moved into the
  // draft near the end, so every read of it has to come before that move.
  std::optional<NativeCapture>& capture = seen.capture;
  if (capture) {
    // Appended after the operation's own lines, and the order cannot be swapped: several branches
    // assign the effects as a whole and would erase a line added earlier.
    draft.effects.push_back(
        fmt::format("preserve complete native configuration under {}", fmt::join(capture->roots, ", ")));
    // A restore digest marks a capture that will also be put back, so the plan warns about what
    // that replaces. A plain capture gets the preserving line alone.
    if (capture->restore_digest)
      draft.effects.emplace_back(
          "replace the complete captured surface, including later user additions and shared native files");
  }

  draft.provider_id = std::string(descriptor.provider_id);
  draft.provider_version = std::string(descriptor.version);
  draft.provider_build_digest = build_digest;
  draft.provider_release_digest = r.provider_release_digest;
  draft.operation_id = r.operation_id;
  draft.operation = r.operation;
  draft.canonical_target = lossy_utf8(target);
  // A software apply measures its target through the same function.
  draft.expected_target_digest =
      software ? TOLO_TRY(measure_software_target(descriptor, location.target, r.operation, r.target_scope, records))
               : seen.expected_target_digest;
  // Taken from the profile selected for the requested scope, so two scopes with different profiles
  // give plans with different digests.
  draft.projection_profile_digest = profile.digest;
  draft.expires_at = r.expires_at;
  draft.target_scope = r.target_scope;
  if (r.bundle) draft.bundle = plan_bundle_of(*r.bundle);
  draft.permission_profile = r.permission_profile;
  draft.native_capture = std::move(capture);
  ProviderPlan plan = TOLO_TRY(check_and_build_plan(std::move(draft)));
  // Set on the finished plan because the draft is built without it, and before the response is
  // made from the plan. Apply picks the forward engine by this member, so losing it would send the
  // plan down another path.
  plan.recovery_mode = r.recovery_mode;
  return plan_operation_response(plan);
}

}  // namespace

// Keeps the error wording apart from the planning steps. Any refusal of a request with a recovery
// mode gets its cause named, including one from the first request check; other refusals and
// finished plans go back unchanged.
ProtocolResult<json::Value> run_plan_operation(const HarnessDescriptor& descriptor, const request::PlanOperation& r) {
  auto planned = plan_operation(descriptor, r);
  // A forward plan names what stopped its dry run, as the apply would.
  if (!planned && r.recovery_mode)
    return std::unexpected(forward::name_refusal_cause(std::move(planned).error(), forward::ForwardCommand::plan));
  return planned;
}

}  // namespace tolo
