#include "setup-core/src/apply/journal_recovery.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "backups/completed_slots.hpp"
#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/damaged_record_replacement.hpp"
#include "setup-core/src/apply/exact_restore.hpp"
#include "setup-core/src/apply/journal_resolution.hpp"
#include "setup-core/src/apply/kept_edits.hpp"
#include "setup-core/src/apply/left_standing.hpp"
#include "setup-core/src/apply/recovery_answer.hpp"
#include "setup-core/src/apply/written_fields_rebuild.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/lock/target_lock.hpp"
#include "storage/records/damage_proof.hpp"

namespace tolo {

namespace {

// Once a damaged record is gone, the restore of the newest slot, with the
// change it was captured before: for a damaged journal only where the
// provider state does not record that change as made (the state names the
// slot captured before the change it records), since the journal no longer
// says whether it was. Only words of the answer: slots that cannot be
// listed leave it unsaid.
std::optional<std::string> newest_slot_road(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                            ProviderRecords& records, const RecordDamage& damage) {
  auto slots = list_completed_slots(descriptor, location.pool.path);
  if (!slots || slots->empty()) return std::nullopt;
  const SlotRecord& newest = slots->front();
  const std::string restore = fmt::format("restore --target {} --backup {} puts back what it captured",
                                          lossy_utf8(location.target.canonical_path), newest.backup_ref);
  if (damage.state)
    return fmt::format("{}, the newest backup, was captured before {} {}; {}", newest.backup_ref, newest.operation,
                       lossy_utf8(newest.operation_id), restore);
  if (auto loaded = records.state(); loaded)
    if (const ProviderState* state = (*loaded)->current_state(); state && state->backup_ref == newest.backup_ref)
      return std::nullopt;
  return fmt::format("{} was captured before {} {}, which the provider state does not record as made; {}",
                     newest.backup_ref, newest.operation, lossy_utf8(newest.operation_id), restore);
}

// Recovery under the target lock; `steps` says what it moved, for a refusal
// that follows.
ProtocolResult<json::Value> recover_locked(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                           const RecordSetAside& engines_above,
                                           const ForwardLedgerSource& forward_ledger, RecoverySteps& steps) {
  // A link in place of the journal or of the provider state file is never
  // followed, so every command refuses it; it is moved aside first, itself,
  // and the target is read as if nothing stood there.
  // A call that fails while recovery only looks is named with the way on.
  const auto again = [&](ProviderError error) {
    ProtocolError converted = to_protocol_error(std::move(error));
    if (converted.mark == FailureMark::put_right_first)
      follow_with_command(converted, fmt::format("run recover-operation --target {} --json again",
                                                 lossy_utf8(location.target.canonical_path)));
    else if (!ends_with_run_again(converted))
      converted.set_way_out(recover_again(lossy_utf8(location.target.canonical_path)));
    return std::unexpected(std::move(converted));
  };
  auto linked = set_aside_linked_records(location.pool.path,
                                         {join_path(location.control_directory, kJournalName),
                                          join_path(location.target.canonical_path, descriptor.state_file)});
  if (!linked) return again(std::move(linked).error());
  std::vector<SetAsideRecord> records = std::move(*linked);
  for (const auto& record : records) steps.moved(record);
  // Anything but a regular file at the kept entries' name or at the staging
  // name of the record or of the kept entries refuses every write of the
  // record: it is moved aside too, kept, and a record whose kept entries
  // went with it stands alone. So is one at the name of a change's notes of
  // what it placed, which holds no notes: a change that stood over it had
  // none written, and one to come could not write them. A directory or a
  // FIFO in place of the journal or of the provider state file goes as a
  // link there does, and the target is read as if nothing stood there.
  const std::size_t linked_records = records.size();
  auto irregular = set_aside_irregular_records(
      location.pool.path, {join_path(location.control_directory, kKeptFieldsName),
                           join_path(location.control_directory, staging_name(kWrittenFieldsName)),
                           join_path(location.control_directory, staging_name(kKeptFieldsName)),
                           join_path(location.control_directory, kWrittenDigestsName),
                           join_path(location.control_directory, staging_name(kWrittenDigestsName)),
                           join_path(location.control_directory, kPlacedNotesName),
                           join_path(location.control_directory, kJournalName),
                           join_path(location.target.canonical_path, descriptor.state_file)});
  if (!irregular) return again(std::move(irregular).error());
  for (auto& moved : *irregular) {
    steps.moved(moved);
    records.push_back(std::move(moved));
  }
  const bool wrong_types = records.size() > linked_records;
  if (wrong_types) TOLO_TRY_PROTOCOL(flush_directory(location.control_directory));
  // What a change killed mid-write may have left of the provider's own
  // files; the files themselves are resolved below. A look that failed is
  // named, never taken for no leftover.
  TOLO_TRY_PROTOCOL(remove_staging_leftovers(location.target.canonical_path,
                                             {join_path(descriptor.control_directory, kJournalName),
                                              written_fields_relative_path(descriptor),
                                              kept_fields_relative_path(descriptor),
                                              written_digests_relative_path(descriptor),
                                              std::string(descriptor.state_file)}));

  // A journal read whole that is no journal is evidence: it is kept in the
  // backup archive, and what it journaled is judged from what stands, as
  // with none. Any other failure to read it proves nothing and is answered.
  RecordDamage damage_seen;
  std::optional<Journal> journal;
  {
    auto read = read_journal(location.control_directory);
    if (read) {
      journal = std::move(*read);
    } else if (!proves_damage(read.error())) {
      return std::unexpected(to_protocol_error(std::move(read).error()));
    } else {
      auto moved = set_aside_record(location.pool.path, join_path(location.control_directory, kJournalName),
                                    read.error().message);
      if (!moved) return again(std::move(moved).error());
      if (*moved) {
        TOLO_TRY_PROTOCOL(flush_directory(location.control_directory));
        steps.moved(**moved);
        records.push_back(std::move(**moved));
        damage_seen.journal = true;
      }
    }
  }
  // A prepared journal naming no backup is the forward engine's; only what
  // that engine can no longer finish is resolved here. Once it has moved
  // the journal aside, recovery goes on as with none.
  std::optional<EngineRecovery> above;
  if (journal && journal->phase == JournalPhase::prepared && !journal->backup_ref && engines_above) {
    above = TOLO_TRY(engines_above(location));
    if (!above->moved.empty()) {
      for (const auto& record : above->moved) steps.moved(record);
      journal = TOLO_TRY_PROTOCOL(read_journal(location.control_directory));
      if (journal) return no_journal_result({}, records, *above, std::nullopt, std::nullopt, wrong_types, damage_seen);
    } else if (journal) {
      // The operation is the forward engine's to finish: the refusal names
      // its journal and what finishes it or takes it back.
      return refuse(ReasonCode::recovery_required,
                    "the journal names no backup, so the pre-operation target cannot be restored; {} is the journal "
                    "of forward operation {} ({}), which recover-operation leaves as it stands{}",
                    lossy_utf8(join_path(location.control_directory, kJournalName)), lossy_utf8(journal->operation_id),
                    journal->operation, above->pending ? "; " + *above->pending : std::string(kForwardResumeNote));
    }
  }
  // A prepared journal whose slot is gone can never be undone: recovery
  // goes on as with none, and moves the journal aside last, so that no
  // refusal follows its move.
  std::optional<SlotStanding> gone_slot;
  if (journal && journal->phase == JournalPhase::prepared && journal->backup_ref)
    gone_slot = TOLO_TRY(gone_journaled_slot(descriptor, location, *journal));
  if (!journal || gone_slot) {
    // Slots whose record cannot be read go first: a damaged written-fields
    // record is rebuilt from the records of the others.
    auto unusable = set_aside_unusable_slots(descriptor, location.pool.path);
    if (!unusable) return again(std::move(unusable).error());
    const std::vector<SetAsideSlot> moved = std::move(*unusable);
    steps.moved(moved, location.pool.path);
    std::vector<SetAsideRecord> set_aside = records;
    std::optional<DamagedRecord> damaged;
    // A record that could not be read this time is not taken for none.
    // Where the way out names what to put right first, the run after it.
    const auto nothing_moved = [&](ProtocolError error) {
      if (error.mark == FailureMark::put_right_first) {
        error.add("nothing was moved aside");
        follow_with_command(error, fmt::format("run recover-operation --target {} --json again",
                                               lossy_utf8(location.target.canonical_path)));
        return std::unexpected(std::move(error));
      }
      error.set_way_out(recover_again(lossy_utf8(location.target.canonical_path), "; nothing was moved aside, and "));
      return std::unexpected(std::move(error));
    };
    // The state file is read once, for every look below that needs it. One
    // whose bytes are no state of this provider's is kept in the backup
    // archive, and the target is read as holding none.
    std::optional<ProviderRecords> state_records(std::in_place, descriptor, location.target.canonical_path);
    if (auto loaded = state_records->state(); !loaded && proves_damage(loaded.error())) {
      std::string reason = loaded.error().message;
      auto moved = set_aside_record(location.pool.path,
                                    join_path(location.target.canonical_path, descriptor.state_file), std::move(reason));
      if (!moved) return again(std::move(moved).error());
      if (*moved) {
        TOLO_TRY_PROTOCOL(flush_directory(location.target.canonical_path));
        steps.moved(**moved);
        set_aside.push_back(std::move(**moved));
        damage_seen.state = true;
      }
      state_records.emplace(descriptor, location.target.canonical_path, LoadedProviderState::absent_file());
    } else if (!loaded) {
      // A state that cannot be read this time proves nothing, and nothing
      // below can be judged without it.
      return nothing_moved(to_protocol_error(loaded.error()));
    }
    if (damage_seen.any()) damage_seen.road = newest_slot_road(descriptor, location, *state_records, damage_seen);
    auto damage = written_fields_damage(descriptor, location.target, *state_records);
    if (!damage) return nothing_moved(std::move(damage).error());
    std::optional<std::string> why = std::move(*damage);
    if (!why) why = TOLO_TRY(lost_by_forward_ledger(descriptor, location, forward_ledger, *state_records));
    if (!why) {
      auto lost = lost_by_forward_state(descriptor, location.target, *state_records);
      if (!lost) return nothing_moved(std::move(lost).error());
      why = std::move(*lost);
    }
    if (why) {
      auto replaced =
          TOLO_TRY(replace_damaged_record(descriptor, location, std::move(*why), forward_ledger, *state_records));
      if (replaced) {
        const std::string rebuilt_from =
            replaced->rebuilt.record.empty()
                ? std::string()
                : fmt::format("the record rebuilt from {} put in its place", conjoined(replaced->rebuilt.sources));
        if (!replaced->moved)
          steps.done.push_back(rebuilt_from);
        else if (replaced->lost)
          steps.moved(*replaced->moved);
        else
          steps.done.push_back(fmt::format("the damaged written-fields record {} was moved aside to {}{}",
                                           lossy_utf8(replaced->moved->path), lossy_utf8(replaced->moved->moved_to),
                                           rebuilt_from.empty() ? std::string() : " and " + rebuilt_from));
        if (replaced->moved) set_aside.push_back(std::move(*replaced->moved));
        damaged = DamagedRecord{lossy_utf8(location.target.canonical_path), std::move(replaced->rebuilt),
                                std::move(replaced->lost)};
        std::vector<std::string> without_slot;
        for (const std::string& path : damaged->rebuilt.unproven) {
          damaged->unproven_slots.push_back(slot_before_provider_wrote(descriptor, location.pool.path, path));
          if (!damaged->unproven_slots.back()) without_slot.push_back(path);
        }
        // Only words of the answer: the record already stands, so a state
        // that cannot be read, or a digest that cannot be worked out, leaves
        // the road unnamed.
        if (!without_slot.empty()) {
          auto loaded = state_records->state();
          if (loaded && forward_road_applies((*loaded)->current_state()))
            if (auto road =
                    unproven_host_road(descriptor, damaged->target, without_slot.size(), (*loaded)->current_state()))
              damaged->forward_road = std::move(*road);
        }
      }
    }
    if (!above) above = engines_above ? TOLO_TRY(engines_above(location)) : EngineRecovery{};
    std::optional<EngineRecovery> gone;
    if (gone_slot) gone = TOLO_TRY(set_aside_journal_of_gone_slot(descriptor, location, *journal, *gone_slot));
    return no_journal_result(moved, std::move(set_aside), *above, damaged, gone, wrong_types, damage_seen);
  }

  // The change's written-fields record is put back or kept over whatever
  // stands at its name: anything but a regular file there is moved aside
  // first, kept, as at the other records' names.
  auto in_the_way =
      set_aside_irregular_records(location.pool.path, {join_path(location.control_directory, kWrittenFieldsName)});
  if (!in_the_way) return again(std::move(in_the_way).error());
  if (!in_the_way->empty()) TOLO_TRY_PROTOCOL(flush_directory(location.control_directory));
  for (auto& moved : *in_the_way) {
    steps.moved(moved);
    records.push_back(std::move(moved));
  }
  const std::optional<TargetScope> scope = TOLO_TRY(journal_scope(*journal));
  const std::vector<std::string> written =
      TOLO_TRY(load_recorded_written_paths(descriptor, location.target.canonical_path, scope));
  if (journal->phase == JournalPhase::committed)
    return confirm_committed(descriptor, location, *journal, scope, written, records);
  // What the user wrote over the change after it was interrupted goes to
  // the archive before the slot's files take its place.
  std::vector<SetAsideRecord> kept;
  auto keeping = keep_edits_over_change(descriptor, location, *journal, scope, kept);
  for (const auto& record : kept) steps.moved(record);
  if (!keeping) return std::unexpected(std::move(keeping).error());
  return undo_prepared(descriptor, location, *journal, scope, records, kept);
}

}  // namespace

ProtocolResult<json::Value> recover_configuration(const HarnessDescriptor& descriptor, std::string_view target_text,
                                                  const RecordSetAside& engines_above,
                                                  const ForwardLedgerSource& forward_ledger) {
  // The root is held as soon as it is resolved, until this function
  // returns: the control storage, the lock and every step after them start
  // from the directory resolved here, never from its path again.
  // A look at the target that failed is named with the way on; a target
  // that is not there, or no directory, is no failed call.
  const auto looked = [&](ProviderError error) {
    if (names_failed_call(error) && !says_way_out(error))
      error.set_way_out(recover_again(target_text, "; nothing was moved aside, and "));
    return std::unexpected(to_protocol_error(std::move(error)));
  };
  auto resolving = resolve_target_directory(target_text, descriptor.control_directory);
  if (!resolving) return looked(std::move(resolving).error());
  ResolvedTarget resolved = std::move(*resolving);
  auto holding = hold_target_root(resolved);
  if (!holding) return looked(std::move(holding).error());
  const HeldRoot root = std::move(*holding);
  const std::string shown = lossy_utf8(resolved.canonical_path);
  // Nothing is moved before the lock is held: a failure here is named with
  // the way on.
  const auto again = [&](ProtocolError error) {
    if (!ends_with_run_again(error))
      error.set_way_out(recover_again(shown, "; nothing was moved aside, and "));
    return std::unexpected(std::move(error));
  };
  auto prepared = prepare_control_storage(std::move(resolved));
  if (!prepared) return again(std::move(prepared).error());
  const PoolLocation location = std::move(*prepared);
  // The control directory and the pool, as they stand once prepared, are
  // held with the root: recovery moves things aside inside them, never
  // them.
  auto holding_control = hold_control_files(location);
  if (!holding_control) {
    ProviderError error = std::move(holding_control).error();
    // Held first for the lock: a failed open is named as the directory's,
    // as the lock's own open names it, not as the journal's.
    if (error.code == ErrorCode::recovery_required && error.failure.category() == std::system_category())
      error = fail_call(ErrorCode::state_unavailable, error.failure.value(), "cannot open {}",
                        location.control_directory)
                  .error();
    return again(to_protocol_error(std::move(error)));
  }
  const HeldControlFiles held = std::move(*holding_control);
  if (!held.control)
    return again(to_protocol_error(
        fail_call(ErrorCode::state_unavailable, ENOENT, "cannot open {}", location.control_directory).error()));
  // Held until this function returns, on every path.
  auto locked = acquire_target_lock_at(held.control_fd(), location.control_directory);
  if (!locked) return again(to_protocol_error(std::move(locked).error()));
  const TargetLock lock = std::move(*locked);
  if (std::optional<ProviderError> swapped = swapped_from_held(location.target.canonical_path, root.fd()))
  {
    ProtocolError refusal = to_protocol_error(std::move(*swapped));
    follow_with_command(refusal, fmt::format("run recover-operation --target {} --json again", shown));
    return std::unexpected(std::move(refusal));
  }
  RecoverySteps steps;
  auto recovered = recover_locked(descriptor, location, engines_above, forward_ledger, steps);
  if (!recovered)
    return std::unexpected(refused_after(std::move(recovered).error(), steps, location.target.canonical_path));
  return recovered;
}

}  // namespace tolo
