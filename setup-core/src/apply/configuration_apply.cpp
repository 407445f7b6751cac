#include "setup-core/src/apply/configuration_apply.hpp"

#include <algorithm>

#include "backups/capture.hpp"
#include "backups/capture_guards.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "backups/slot_hold.hpp"
#include "backups/capture_mode.hpp"
#include "home/native/foreign_home.hpp"
#include "home/native/native_capture.hpp"
#include "home/native/native_file_set.hpp"
#include "home/native/native_inventory.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/setup_catalog/setup_catalog.hpp"
#include "home/written_fields/written_fields.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "setup-core/src/apply/apply_effects.hpp"
#include "setup-core/src/apply/change_footprint.hpp"
#include "setup-core/src/apply/journal_recovery.hpp"
#include "setup-core/src/apply/lock_holder.hpp"
#include "setup-core/src/apply/state_record.hpp"
#include "setup-core/src/apply/target_observation.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"
#include "model/identity_exclusions.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "storage/atomic/durable_batch.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/placed_files.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/lock/target_lock.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

namespace {

// A change of the instruction region writes the instruction file itself.
// Where the file held what the provider recorded writing there, what it
// holds now is the provider's too, the region it put in or took out
// included; a file the change removed is no longer written.
void carry_instruction_digest(WrittenDigests& files, std::string_view instruction_file, const ApplyKind& kind) {
  const auto* region = std::get_if<apply_kind::PatchInstructionRegion>(&kind);
  const auto* detach = std::get_if<apply_kind::DetachInstructionRegion>(&kind);
  const apply_kind::InstructionRegion* change = region ? static_cast<const apply_kind::InstructionRegion*>(region)
                                                       : detach;
  if (!change) return;
  const auto written = files.find(instruction_file);
  if (written == files.end() || written->second != change->observed_digest) return;
  if (change->instruction_text.empty())
    files.erase(written);
  else
    written->second = sha256_prefixed_hex(change->instruction_text);
}

// How the capture's inventory sees the plan's effect.
InventoryEffect inventory_effect(const ApplyKind& kind) {
  InventoryEffect effect;
  if (std::holds_alternative<apply_kind::Reset>(kind)) {
    effect.kind = InventoryEffect::Kind::reset;
  } else if (const auto* setup = std::get_if<apply_kind::SetupPayload>(&kind)) {
    effect.kind = InventoryEffect::Kind::catalog_setup;
    if (setup->setup) effect.setup_home_tree = setup->setup->home_path;
  } else if (const auto* bundle = std::get_if<apply_kind::Bundle>(&kind)) {
    effect.kind = InventoryEffect::Kind::bundle;
    for (const auto& [path, file] : bundle->bundle.files) effect.declared_paths.push_back(path);
  } else if (std::holds_alternative<apply_kind::Backup>(kind)) {
    effect.kind = InventoryEffect::Kind::capture_only;
  }
  return effect;
}

// The kinds whose inventory, as the home model collects it, leaves out
// content the effect overwrites: a restore's payload files, the files a
// removal leaves behind, the instruction file of a region change. The
// capture copies that content too, or no recovery could put it back.
bool overwrites_beyond_inventory(const ApplyKind& kind) {
  return std::holds_alternative<apply_kind::Restore>(kind) ||
         std::holds_alternative<apply_kind::RemoveWithEndStates>(kind) ||
         std::holds_alternative<apply_kind::PatchInstructionRegion>(kind) ||
         std::holds_alternative<apply_kind::DetachInstructionRegion>(kind);
}

const apply_kind::InstructionRegion* instruction_region_of(const ApplyKind& kind) {
  if (const auto* patch = std::get_if<apply_kind::PatchInstructionRegion>(&kind)) return patch;
  if (const auto* detach = std::get_if<apply_kind::DetachInstructionRegion>(&kind)) return detach;
  return nullptr;
}

// Last, only when there are any: the files the change left as they are,
// since nothing proves what the provider owns in them.
json::Value apply_result(const AdmittedPlan& plan, const DigestText& precondition, const DigestText& identity,
                         const BackupRef& backup_ref, const AppliedSetupFacts& facts,
                         const std::vector<std::string>& left_in_place) {
  json::Object result;
  result.push("state", "verified");
  result.push("operation", display_operation(plan.operation));
  result.push("plan_digest", plan.plan_digest);
  result.push("expected_target_digest", precondition);
  result.push("target_identity_digest", identity);
  result.push("backup_ref", backup_ref);
  result.push("setup_id", json::text_or_null(facts.setup_stable_id));
  if (!left_in_place.empty()) result.push("left_in_place", json::text_array(left_in_place));
  return result;
}

// The journal's own size bound holds for the undo notes too; a change too
// large to journal is refused before its first effect.
ProtocolResult<void> check_journal_size(const Journal& journal) {
  const std::string bytes = TOLO_TRY_PROTOCOL(canonical_json(journal_to_json(journal)));
  if (bytes.size() > kMaxJournalBytes)
    return refuse(ReasonCode::limit_exceeded,
                  "the journal of this change would hold {} bytes, more than the {} a journal may; no effect was made",
                  bytes.size(), kMaxJournalBytes);
  return {};
}

// Every later change journals the written-fields record it finds, with the
// user's values kept in it, so that the change can be taken back. A change
// that grows the record beyond what such a journal may hold would leave a
// target no later change could journal, its removal included, so it is
// refused; a record that was already that large is not held against a
// change that does not grow it.
ProtocolResult<void> check_later_journal(const Journal& journal, const WrittenFields& before,
                                         const WrittenFields& after) {
  if (after == before) return {};
  auto later_size = [&](const WrittenFields& fields) -> ProtocolResult<std::size_t> {
    Journal later = journal;
    later.created_paths.reset();
    later.holds_restore_source.reset();
    later.prior_contents.reset();
    later.written_fields = fields;
    return TOLO_TRY_PROTOCOL(canonical_json(journal_to_json(later))).size();
  };
  const std::size_t size = TOLO_TRY(later_size(after));
  if (size <= kMaxJournalBytes || size <= TOLO_TRY(later_size(before))) return {};
  return refuse(ReasonCode::stale,
                "the user's values the declared members write over, kept to be given back, would make the journal "
                "of a later change hold {} bytes, more than the {} a journal may, so no later change could take "
                "this one back",
                size, kMaxJournalBytes);
}

// A journal whose publishing failed: nothing of the target changed, so
// the journal, if it reached its name, is taken back and the failure
// answered as it is. A journal that cannot be taken back stays for
// recovery, which finds the target unchanged.
ProtocolResult<json::Value> withdraw_unfinished_journal(const PoolLocation& location, int control_fd,
                                                        ProtocolError failure) {
  if (auto cleared = clear_journal_at(control_fd, location.control_directory); !cleared)
    return refuse(ReasonCode::recovery_required,
                  "{}; the journal could not be taken back either: {}; recovery is required: run recover-operation",
                  failure.rendered(), cleared.error().rendered());
  // A failed call moved nothing: once it goes through, the same command
  // makes the change.
  const bool failed_call = names_failed_call(failure) && !says_way_out(failure);
  failure.add("no effect was made");
  if (failed_call) failure.set_way_out(run_again_clause("the command can be run again", ", and "));
  return std::unexpected(std::move(failure));
}

// A restore source hold this apply placed and could not lift: once the
// journal that names it is cleared, nothing lifts it but the user, so the
// answer says so and names the command.
std::string kept_hold_note(const BackupRef& ref, const ResolvedTarget& target) {
  return fmt::format("{} stays held, and retention will not reclaim it until it is released: release --backup {} "
                     "--target {}",
                     ref, ref, lossy_utf8(target.canonical_path));
}

// The failed release of a restore source, and what it leaves: a slot still
// held, or, when what stands at its marker is no regular file, one that
// holds nothing and that retention may reclaim. `made`: the restore stands.
std::string unreleased_note(const ProviderError& unreleased, const PoolLocation& location, const BackupRef& ref,
                            bool made) {
  if (auto note = unusable_marker_note(location.pool.path, ref, unreleased, lossy_utf8(location.target.canonical_path)))
    return made ? fmt::format("{}; the restore was made and recorded; {}", unreleased.rendered(), *note)
                : fmt::format("{}; {}", unreleased.rendered(), *note);
  return made ? fmt::format("{}; the restore was made and recorded, but {}", unreleased.rendered(),
                            kept_hold_note(ref, location.target))
              : fmt::format("{}, so {}", unreleased.rendered(), kept_hold_note(ref, location.target));
}

// A change that failed after its journal was published (not a crash) is
// put back from its slot through recovery's own code, and the journal
// cleared, before the failure is answered; a restore source this apply held
// is released before the journal that names it goes, as after a completed
// change. Only when the undo fails too does the journal stay, and the answer
// says recovery is required.
ProtocolResult<json::Value> undo_refused_change(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                int control_fd, int pool_fd, const Journal& journal,
                                                std::optional<TargetScope> scope, ProtocolError failure) {
  auto undone = put_back_prepared_change(descriptor, location, journal, scope);
  std::optional<ProviderError> unreleased;
  if (undone) {
    if (journal.holds_restore_source)
      if (auto released = release_slot_at(pool_fd, location.pool.path, *journal.holds_restore_source); !released)
        unreleased = std::move(released).error();
    if (auto cleared = clear_placed_notes_at(control_fd, location.control_directory); !cleared)
      undone = std::unexpected(to_protocol_error(std::move(cleared).error()));
    else if (auto cleared_journal = clear_journal_at(control_fd, location.control_directory); !cleared_journal)
      undone = std::unexpected(to_protocol_error(std::move(cleared_journal).error()));
  }
  // A journal that stays still names the hold, and recovery lifts it.
  if (!undone)
    return refuse(ReasonCode::recovery_required,
                  "{}; undoing the change from {} failed too: {}; recovery is required: run recover-operation",
                  failure.rendered(), journal.backup_ref.value_or(""), undone.error().rendered());
  failure.add(fmt::format("the change was undone from {}, and the target is as it was", *undone));
  if (unreleased) failure.add(unreleased_note(*unreleased, location, *journal.holds_restore_source, false));
  return std::unexpected(std::move(failure));
}

// The target's digest over the written paths once the effect is made. An
// effect that wrote nothing in the target leaves the digest measured before
// it, under the same lock, over the same paths; files an effect has just
// written are described by what it wrote there, once their status shows
// each in place (`placed` then says so). Anything else is read.
ProtocolResult<DigestText> measure_target_identity(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                   const EffectWrites& writes,
                                                   const std::vector<std::string>& measured_paths,
                                                   const DigestText& measured, bool& placed) {
  placed = false;
  if (writes.target_untouched && writes.written_paths == measured_paths) return measured;
  const std::vector<std::string> exclusions = target_identity_exclusions(descriptor);
  if (writes.files)
    if (std::optional<DigestText> known = digest_written_files(target, *writes.files, exclusions)) {
      placed = true;
      return *known;
    }
  return TOLO_TRY_PROTOCOL(digest_directory_tree(target, writes.written_paths, exclusions));
}

}  // namespace

ProtocolResult<json::Value> apply_configuration_plan(const HarnessDescriptor& descriptor, const AdmittedPlan& plan,
                                                     const ForwardEngineView& forward, LeftInPlaceSlots* left_slots) {
  // The target as admission resolved it: resolved once per command.
  const PoolLocation location = TOLO_TRY(prepare_control_storage(plan.target));
  const ResolvedTarget& target = location.target;
  const std::string& root = target.canonical_path;
  const std::string& control = location.control_directory;
  const BackupPool& pool = location.pool;
  const std::optional<TargetScope> scope = plan.target_scope;
  // Held from the target's root down until this function returns: the
  // journal and what stands beside it, the pool and its slots, are reached
  // beneath them, never by the control directory's path again.
  const HeldControlFiles held_files = TOLO_TRY_PROTOCOL(hold_control_files(location));
  if (!held_files.control)
    return std::unexpected(
        to_protocol_error(fail_call(ErrorCode::state_unavailable, ENOENT, "cannot open {}", control).error()));
  const int control_fd = held_files.control_fd();

  // Held until this function returns, on every path.
  const TargetLock lock = TOLO_TRY_PROTOCOL(acquire_target_lock_at(control_fd, control));
  // From here on the target is reached only beneath what is held; its path
  // is looked at once more, to refuse a root swapped before the lock.
  if (std::optional<ProviderError> swapped = swapped_from_held(root, held_files.root->fd()))
    return std::unexpected(to_protocol_error(std::move(*swapped)));
  TOLO_TRY_PROTOCOL(write_lock_holder(lock, fmt::format("{} {}", descriptor.provider_id, plan.operation_id)));

  // The state file and the digests of what it wrote are read once, for
  // every step below that decides by them.
  ProviderRecords records(descriptor, root);
  TOLO_TRY(refuse_structured_contributions(descriptor, target, records));
  LoadedProviderState state = TOLO_TRY(read_target_state(descriptor, target, records));

  // The target is measured again exactly as planning measured it: a plan
  // bound to the complete native state names that mode again, a restore
  // its slot.
  const json::Value* capture_member = plan.plan.is_object() ? plan.plan.find("native_capture") : nullptr;
  std::optional<NativeCapture> planned_capture;
  if (capture_member) {
    auto decoded = deserialize_native_capture(*capture_member);
    if (!decoded) return std::unexpected(invalid_native_capture_error(decoded.error()));
    planned_capture = std::move(*decoded);
  }
  const auto* restore = std::get_if<apply_kind::Restore>(&plan.kind);
  std::optional<std::string_view> restore_ref;
  if (restore && restore->backup_ref) restore_ref = *restore->backup_ref;
  std::optional<std::string_view> capture_mode;
  if (planned_capture && plan.operation != Operation::restore) capture_mode = kCompleteNativeMode;
  const TargetObservation seen = TOLO_TRY(observe_target(
      descriptor, target, std::move(state),
      ObservationRequest{plan.operation, scope, capture_mode, pool.path, restore_ref}));
  const std::vector<std::string>& recorded = seen.recorded;
  const DigestText& precondition = seen.expected_target_digest;
  if (precondition != plan.expected_target_digest)
    return refuse(ReasonCode::stale,
                  "the target changed after the lock was taken; no effect was made; {} no longer has the identity "
                  "this plan was made against: the files this provider recorded writing there, or its record of "
                  "them, changed since it was planned; plan the operation again against the target as it stands, "
                  "and apply that plan",
                  lossy_utf8(root));
  if (seen.capture != planned_capture)
    return refuse(ReasonCode::stale, "complete native state changed after planning; no effect was made");

  TOLO_TRY(require_target_recovered(descriptor, location, control_fd, forward));
  // Under the lock, so that no forward apply can start between this look
  // and the change: a forward operation still active would meet files and
  // records other than those it was admitted over.
  if (forward.refuse_unfinished) TOLO_TRY(forward.refuse_unfinished(target, records));

  const RecordedSetupPaths recorded_setup = recorded_setup_paths(seen.state);
  TOLO_TRY(detect_foreign_home(descriptor, seen.state, root, scope));

  // A restore's source is chosen and proved before anything is captured, so
  // that a missing or damaged slot refuses without leaving a journal. What
  // it will produce is measured as planning measured it: a slot whose
  // content changed since the plan was approved is not restored.
  std::optional<RestoreSource> source;
  // The source slot, read from its choice to the change's last copy, is one
  // directory held.
  std::optional<HeldRoot> held_source;
  if (restore) {
    SlotRecord record = TOLO_TRY(select_restore_backup(descriptor, pool.path, restore_ref));
    if (auto held = hold_slot_directory(pool.path, record.backup_ref)) held_source.emplace(std::move(*held));
    std::string payload = TOLO_TRY_PROTOCOL(open_completed_slot_payload(descriptor, pool.path, record.backup_ref));
    if (!restore->restore_target_digest)
      return refuse(ReasonCode::provider_unavailable, "the plan artifact has no restore_target_digest");
    const DigestText produced = TOLO_TRY(measure_restore_scope(descriptor, payload, record, root));
    if (produced != *restore->restore_target_digest)
      return refuse(ReasonCode::stale, "backup {} changed after planning; no effect was made", record.backup_ref);
    source = RestoreSource{std::move(record), std::move(payload)};
  }
  std::optional<std::string> owned_payload;
  if (source && !source->record.native_snapshot) owned_payload = source->payload;
  const std::vector<std::string> footprint = TOLO_TRY(change_footprint(descriptor, plan.kind, owned_payload));

  std::vector<std::string> inventory =
      TOLO_TRY(collect_native_inventory(descriptor, root, scope, recorded, inventory_effect(plan.kind)));
  if (overwrites_beyond_inventory(plan.kind)) {
    for (auto& path : paths_overwritten_by(root, footprint))
      if (std::find(inventory.begin(), inventory.end(), path) == inventory.end()) inventory.push_back(std::move(path));
    std::sort(inventory.begin(), inventory.end());
  }
  // Each owned path's status, taken once here, is the capture's too; the
  // directories the observation's digest walked are not walked again.
  std::vector<EntryStatus> examined;
  TOLO_TRY(refuse_linked_owned_paths(root, inventory, &examined, &seen.links));

  std::optional<ProviderState> previous;
  if (const ProviderState* current = seen.state.current_state()) previous = *current;
  // Kept in the slot and in the journal: undoing the change, by a restore
  // or by recovery, puts the ownership of keys back with the files.
  const WrittenFields fields = TOLO_TRY(read_written_fields(descriptor, root));
  // And so are the digests that prove what the provider wrote.
  const WrittenDigestSet& digests = *TOLO_TRY_PROTOCOL(records.digests());

  // Moved into the slot record, not copied: it holds the previous state and
  // the digests.
  SlotRecordInputs inputs{
      .operation = std::string(display_operation(plan.operation)),
      .operation_id = plan.operation_id,
      .target_identity_digest = precondition,
      .setup_id = recorded_setup.setup_stable_id,
      .setup_definition_digest = recorded_setup.setup_definition_digest,
      .previous_written_paths = recorded_setup.written_paths,
      .previous_provider_state = previous,
      .previous_written_fields = fields,
      .previous_written_digests = digests.files.empty() ? std::nullopt : std::optional<WrittenDigests>(digests.files),
      .previous_written_key_digests =
          digests.keys.empty() ? std::nullopt : std::optional<WrittenKeyDigests>(digests.keys),
  };

  // The capture's own retention spares the restore source, which is read
  // after it; the source is held only once the journal can say so.
  std::optional<BackupRef> source_ref;
  if (source) source_ref = source->record.backup_ref;
  SlotRecord slot;
  if (!planned_capture) {
    slot = TOLO_TRY_PROTOCOL(capture_owned_paths_backup(descriptor, pool, root, inventory, std::move(inputs), source_ref, &examined));
  } else {
    const CapturedFileSet captured = TOLO_TRY(capture_native_file_set(descriptor, root, scope));
    const DigestText digest = TOLO_TRY_PROTOCOL(native_snapshot_digest(captured.snapshot));
    if (digest != planned_capture->current_digest)
      return refuse(ReasonCode::stale, "native state changed before capture; no target effect was made");
    slot = TOLO_TRY_PROTOCOL(
        capture_native_backup(descriptor, pool, captured.home, captured.snapshot, std::move(inputs), source_ref));
  }

  // A stale instruction surface is refused before the journal, while the
  // refusal's "no effect was made" still holds.
  if (const auto* region = instruction_region_of(plan.kind)) TOLO_TRY(check_instruction_surface(target, *region));

  Journal journal;
  journal.operation_id = plan.operation_id;
  journal.operation = std::string(display_operation(plan.operation));
  journal.plan_digest = plan.plan_digest;
  journal.target_precondition_digest = precondition;
  journal.backup_ref = slot.backup_ref;
  if (scope) journal.target_scope = std::string(display_target_scope(*scope));
  journal.created_paths = paths_created_by(root, footprint);
  journal.prior_contents = TOLO_TRY(prior_contents_of(descriptor, target, inventory, &seen.files));
  journal.written_fields = fields;
  // The slot never holds the stamp, which lies outside the owned paths.
  if (std::holds_alternative<apply_kind::Adopt>(plan.kind)) journal.moves_predecessor_stamp = true;
  // A named restore source is held while the change reads it. The journal
  // names the hold before it is placed, so that a change killed at any
  // point leaves it for recovery to release; a hold someone placed earlier
  // is left alone.
  // Its marker is looked at, and later released, beneath the pool held
  // with the control directory (the source was chosen in it, so it stands).
  const int pool_fd = restore_ref ? held_files.pool_fd() : -1;
  if (restore_ref && !TOLO_TRY_PROTOCOL(find_hold_reason_at(descriptor, pool_fd, pool.path, *source_ref)))
    journal.holds_restore_source = *source_ref;
  TOLO_TRY(check_journal_size(journal));
  if (auto published = publish_journal_at(journal, control_fd, control); !published) {
    // Another journal in the way was refused before anything was written.
    if (published.error().code == ErrorCode::recovery_required)
      return std::unexpected(to_protocol_error(std::move(published).error()));
    // Nothing of the target changed; the journal may stand all the same,
    // its flush having failed after the rename.
    return withdraw_unfinished_journal(location, control_fd, to_protocol_error(std::move(published).error()));
  } else {
    journal = std::move(*published);
  }
  if (journal.holds_restore_source) {
    auto held = hold_restore_source(descriptor, pool, plan.operation_id, *restore_ref, pool_fd);
    if (!held) return undo_refused_change(descriptor, location, control_fd, pool_fd, journal, scope, std::move(held).error());
    if (!held->newly_held) {
      // Held by someone else meanwhile: theirs to release.
      journal.holds_restore_source.reset();
      if (auto rewritten = write_journal_at(journal, control_fd, control); !rewritten)
        return undo_refused_change(descriptor, location, control_fd, pool_fd, journal, scope, to_protocol_error(std::move(rewritten).error()));
    }
  }

  // From here on a failure is undone from the slot before the answer, so a
  // refused apply leaves the target as it was.
  AppliedSetupFacts facts = plan.setup_facts;
  std::vector<std::string> left_in_place;
  auto made = [&]() -> ProtocolResult<DigestText> {
    // The effect's writes are made durable together, once, before the
    // commit: until then the prepared journal and the slot put them back
    // after a crash, so no write needs its own flush.
    auto batch = DurableBatch::open(root);
    if (!batch) return std::unexpected(to_protocol_error(directory_flush_error(root, batch.error().value())));
    // Every file the effect places is noted first, so that recovery tells
    // the change's bytes from those written after a crash.
    auto notes = open_placed_notes_at(control_fd, kPlacedNotesName);
    if (!notes)
      return std::unexpected(to_protocol_error(
          fail_call(ErrorCode::state_unavailable, notes.error().value(), "cannot create {}",
                    lossy_utf8(placed_notes_path(control)))
              .error()));
    batch->note_placed_files(std::move(*notes));
    DeferredDurability deferred(std::move(*batch));
    const EffectInputs effect_inputs{target, scope, recorded_setup.written_paths, previous, source};
    EffectWrites writes = TOLO_TRY(perform_apply_effect(descriptor, effect_inputs, plan.kind, facts));
    TOLO_TRY(check_later_journal(journal, fields, TOLO_TRY(read_written_fields(descriptor, root))));
    bool placed = false;
    const DigestText identity =
        TOLO_TRY(measure_target_identity(descriptor, target, writes, seen.owned, precondition, placed));
    // What the written files hold is known, without reading them again, from
    // the effect's writes once they are seen in place. A change that wrote
    // none of them keeps the digests it had (below), never those of what
    // stands there now.
    std::optional<DigestedFiles> written;
    if (placed) {
      written.emplace();
      for (const WrittenFile& file : *writes.files)
        written->insert_or_assign(file.path, DigestedFile{file.status && (file.status->mode & 0111) != 0,
                                                          file.content.digest, file.content.size});
    }
    const DigestedFiles* known = placed ? &*written : nullptr;
    facts.written_paths = std::move(writes.written_paths);
    left_in_place = std::move(writes.left_in_place);
    // Where the effect did not write the files itself, what they hold is
    // not the provider's to record: the digests of what it wrote stay as
    // they were, or as the restored slot kept them.
    std::optional<WrittenDigestSet> kept;
    if (!writes.wrote_written_paths)
      kept = source ? WrittenDigestSet{source->record.previous_written_digests.value_or(WrittenDigests{}),
                                       source->record.previous_written_key_digests.value_or(WrittenKeyDigests{})}
                    : digests;
    if (kept && !source) carry_instruction_digest(kept->files, descriptor.instruction_file, plan.kind);
    TOLO_TRY(record_provider_state_after_apply(descriptor, root, ApplyContext{plan.plan, plan.plan_digest, scope},
                                               precondition, identity, slot.backup_ref, facts,
                                               previous ? &*previous : nullptr, kept ? &*kept : nullptr, known));
    if (auto synced = deferred.finish(); !synced)
      return std::unexpected(to_protocol_error(directory_flush_error(root, synced.error().value())));
    return identity;
  }();
  if (!made) return undo_refused_change(descriptor, location, control_fd, pool_fd, journal, scope, std::move(made).error());
  const DigestText& identity = *made;

  // A commit that cannot be made durable is no completed change. While the
  // journal still reads prepared it is undone like a failed effect; once the
  // committed journal stands (its flush failed after the rename), the change
  // is whole and undoing it half-way would strand a committed journal over
  // a target it no longer describes, so recovery decides.
  if (auto committed = commit_journal_at(journal, control_fd, control); !committed) {
    ProtocolError failure = to_protocol_error(std::move(committed).error());
    const auto standing = read_journal_at(control_fd, control);
    if (standing && *standing && (*standing)->phase == JournalPhase::prepared)
      return undo_refused_change(descriptor, location, control_fd, pool_fd, journal, scope, std::move(failure));
    return refuse(ReasonCode::recovery_required,
                  "{}; the change was made, but its commit is not known to last; recovery is required: run "
                  "recover-operation",
                  failure.rendered());
  }

  // The committed journal needs no notes of what the effect placed.
  if (auto cleared = clear_placed_notes_at(control_fd, control); !cleared)
    return refuse(ReasonCode::recovery_required,
                  "the change was committed, but {}; recovery is required: run recover-operation",
                  cleared.error().rendered());

  // Released while the journal still names the hold, so that no crash can
  // leave it behind. The change stands from here on, and the journal is
  // cleared all the same: a hold that cannot be released is answered as a
  // failure after it, naming the command that lifts it.
  std::optional<ProviderError> unreleased;
  if (journal.holds_restore_source)
    if (auto released = release_slot_at(pool_fd, pool.path, *journal.holds_restore_source); !released)
      unreleased = std::move(released).error();
  if (auto cleared = clear_journal_at(control_fd, control); !cleared) {
    // The change is made and its commit durable; only the journal's removal
    // is not. It is written again, committed, so that recovery finds it and
    // confirms the change.
    journal.phase = JournalPhase::committed;
    (void)write_journal_at(journal, control_fd, control);
    return refuse(ReasonCode::recovery_required,
                  "the change was committed, but its journal could not be cleared: {}; recovery is required: run "
                  "recover-operation",
                  cleared.error().rendered());
  }
  if (unreleased) {
    // The note words the failure itself, with what stands after it.
    ProtocolError error = to_protocol_error(*unreleased);
    error.message = unreleased_note(*unreleased, location, *journal.holds_restore_source, true);
    error.added.clear();
    error.way_out.reset();
    error.failed_call = {};
    return std::unexpected(std::move(error));
  }
  // Looked up while the pool is still held: only the answer's wording
  // depends on it.
  if (left_slots) {
    left_slots->canonical_target = root;
    for (const std::string& path : left_in_place)
      if (auto before = slot_before_provider_wrote(descriptor, pool.path, path)) left_slots->slots[path] = *before;
  }
  return apply_result(plan, precondition, identity, slot.backup_ref, facts, left_in_place);
}

}  // namespace tolo
