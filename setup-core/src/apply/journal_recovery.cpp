#include "setup-core/src/apply/journal_recovery.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "model/backup_ref.hpp"
#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "backups/slot_hold.hpp"
#include "home/native/native_file_set.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_building.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "provider-v3/src/plan/scope_binding.hpp"
#include "home/written_fields/written_fields.hpp"
#include "setup-core/src/apply/change_footprint.hpp"
#include "setup-core/src/apply/exact_restore.hpp"
#include "setup-core/src/apply/kept_edits.hpp"
#include "setup-core/src/apply/left_standing.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "setup-core/src/apply/written_fields_rebuild.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"
#include "model/identity_exclusions.hpp"
#include "setup-core/src/target_writes/predecessor_stamp.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "setup-core/src/target_writes/tree_replacement.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/file_failure.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/lock/target_lock.hpp"
#include "storage/records/damage_proof.hpp"
#include "storage/target_file_limits.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

namespace {

ProtocolError committed_result_differs() {
  return ProtocolError::coded(
      ReasonCode::recovery_required,
      "the committed configuration result differs from its recorded operation; the journal was preserved");
}

// What recovery moved aside of the provider's own records, in the answer's
// "unreadable_records" (none when nothing was moved): for each the "path"
// where the link stood, where it was "moved_to" and the "reason".
void push_set_aside_records(json::Object& result, const std::vector<SetAsideRecord>& records) {
  if (records.empty()) return;
  json::Array entries;
  for (const auto& record : records) {
    json::Object entry;
    entry.push("path", lossy_utf8(record.path));
    entry.push("moved_to", lossy_utf8(record.moved_to));
    entry.push("reason", record.reason);
    entries.push_back(json::Value(std::move(entry)));
  }
  result.push("unreadable_records", json::Value(std::move(entries)));
}

// What became of a damaged written-fields record: moved aside, and in its
// place the record rebuilt for the state standing now, unless that one owns
// nothing.
struct DamagedRecord {
  std::string target;  // as the answer shows it
  RebuiltWrittenFields rebuilt;
  std::optional<std::string> lost;  // why the record was found lost rather than damaged
  // For each unproven path, in order, the slot that holds it as it was
  // before the provider wrote into it, if any.
  std::vector<std::optional<std::string>> unproven_slots{};
  // The road that takes the keys out of those no slot holds, none when
  // every one has a slot.
  std::optional<std::string> forward_road{};
};

std::string damaged_record_detail(const DamagedRecord& damaged) {
  const std::string moved =
      damaged.lost ? fmt::format("the written-fields record was lost: {}", *damaged.lost)
                   : "the damaged written-fields record was moved aside into the backup archive, with any other "
                     "unreadable records and incomplete captures";
  const RebuiltWrittenFields& rebuilt = damaged.rebuilt;
  if (rebuilt.record.empty())
    return fmt::format("{}; nothing else in the target was changed; restore --target {} returns the target and its "
                       "record to the most recent backup",
                       moved, damaged.target);
  // No source left may still prove anything: the record then holds only
  // the paths it names as unproven.
  std::string detail =
      rebuilt.sources.empty()
          ? fmt::format("{}, and in its place stands a record that no source still read whole proves anything in; "
                        "nothing else in the target was changed",
                        moved)
          : fmt::format("{}, and in its place stands the record rebuilt from {}; nothing else in the target was changed",
                        moved, conjoined(rebuilt.sources));
  // Those no slot holds from before the provider wrote into them keep the
  // backup path off the target, which would drop the state and record the
  // road for them starts from; without them, remove leaves every such file
  // in place.
  std::vector<std::string> kept_off;
  for (std::size_t i = 0; i < rebuilt.unproven.size() && i < damaged.unproven_slots.size(); ++i)
    if (!damaged.unproven_slots[i] && damaged.forward_road) kept_off.push_back(rebuilt.unproven[i]);
  if (!rebuilt.unproven.empty() && kept_off.empty())
    detail += fmt::format("; nothing proves what this provider owns in {}, so remove leaves {} in place",
                          conjoined(rebuilt.unproven), rebuilt.unproven.size() == 1 ? "it" : "them");
  else if (!kept_off.empty())
    detail += fmt::format("; nothing proves what this provider owns in {}, so remove and every other change that "
                          "takes a backup refuse while {} there; {}",
                          conjoined(rebuilt.unproven),
                          kept_off.size() < rebuilt.unproven.size()
                              ? conjoined(kept_off) + (kept_off.size() == 1 ? " stands" : " stand")
                              : std::string(kept_off.size() == 1 ? "it stands" : "they stand"),
                          *damaged.forward_road);
  // The road that takes the provider's keys out of each: a restore puts
  // back what its slot holds. Paths are grouped by slot, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> roads;
  for (std::size_t i = 0; i < rebuilt.unproven.size() && i < damaged.unproven_slots.size(); ++i) {
    if (!damaged.unproven_slots[i]) continue;
    const std::string& slot = *damaged.unproven_slots[i];
    auto road = std::find_if(roads.begin(), roads.end(), [&](const auto& r) { return r.first == slot; });
    if (road == roads.end()) road = roads.insert(roads.end(), {slot, {}});
    road->second.push_back(rebuilt.unproven[i]);
  }
  for (const auto& [slot, paths] : roads)
    detail += fmt::format("; restore --target {} --backup {}, the most recent backup taken before this provider wrote "
                          "into {}, puts back what {} held then",
                          damaged.target, slot, conjoined(paths), paths.size() == 1 ? "it" : "they");
  for (const std::string& left_out : rebuilt.left_out) detail += "; " + left_out;
  return detail;
}

// The slots whose record cannot be read among `moved`, in the answer's
// "unreadable_backups" (none when there are none): for each its
// "backup_ref", where it was "moved_to" and the "reason".
void push_unreadable_backups(json::Object& result, const std::vector<SetAsideSlot>& moved) {
  json::Array unreadable;
  for (const auto& slot : moved) {
    if (!slot.unreadable) continue;
    json::Object entry;
    entry.push("backup_ref", slot.name);
    entry.push("moved_to", lossy_utf8(slot.moved_to));
    entry.push("reason", *slot.unreadable);
    unreadable.push_back(json::Value(std::move(entry)));
  }
  if (!unreadable.empty()) result.push("unreadable_backups", json::Value(std::move(unreadable)));
}

// `damaged`: the written-fields record moved aside and what took its
// place. `gone`: a
// prepared journal moved aside since the slot it names is gone, whose
// detail leads.
json::Value no_journal_result(const std::vector<SetAsideSlot>& moved, std::vector<SetAsideRecord> records,
                              const EngineRecovery& above, const std::optional<DamagedRecord>& damaged,
                              const std::optional<EngineRecovery>& gone = std::nullopt, bool wrong_types = false) {
  const bool unreadable = std::any_of(moved.begin(), moved.end(), [](const SetAsideSlot& s) { return s.unreadable; });
  json::Object result;
  result.push("state", "verified");
  result.push("recovered",
              !moved.empty() || !records.empty() || !above.moved.empty() || !above.detail.empty() || gone || damaged);
  std::string detail;
  // A rebuilt record is said first: it is the one change recovery made to
  // what the target's changes read.
  if (damaged) {
    detail = damaged_record_detail(*damaged);
  } else if (unreadable) {
    detail =
        "backup slots whose record cannot be read were moved aside with everything in them and kept in the backup "
        "archive, with any incomplete captures; the target was not changed";
  } else if (wrong_types) {
    detail =
        "entries of the wrong type in place of the provider's own records or their staging names were moved aside, "
        "a link without being followed, and kept in the backup archive, with any incomplete captures; nothing else "
        "in the target was changed";
  } else if (!records.empty()) {
    detail =
        "symbolic links in place of the provider's own records were moved aside without being followed and kept in "
        "the backup archive, with any incomplete captures; nothing else in the target was changed";
  } else if (!above.moved.empty() || !above.detail.empty()) {
    detail = above.detail;
  } else if (!moved.empty()) {
    detail = "incomplete captures were retained in the backup archive; the target was not changed";
  } else if (!gone) {
    detail = "no journal is published; there is nothing to resolve";
  }
  if (gone) detail = detail.empty() ? gone->detail : gone->detail + "; " + detail;
  if (above.moved.empty() && above.pending) detail += "; " + *above.pending;
  result.push("detail", std::move(detail));
  push_unreadable_backups(result, moved);
  if (gone) records.insert(records.begin(), gone->moved.begin(), gone->moved.end());
  records.insert(records.end(), above.moved.begin(), above.moved.end());
  push_set_aside_records(result, records);
  return result;
}

// The answer of a journal resolved: its phase, the slot a prepared change was
// undone from, the digests of the target as it now stands, and the slots
// moved aside with it.
// `detail`, when given, says where files recovery kept before putting the
// change back went.
json::Value recovered_result(std::string_view phase, const std::optional<BackupRef>& restored_from,
                             const DigestText& target_digest, const DigestText& identity_digest,
                             const std::vector<SetAsideSlot>& slots, const std::vector<SetAsideRecord>& records,
                             const std::optional<std::string>& detail = std::nullopt) {
  json::Object result;
  result.push("state", "verified");
  result.push("recovered", true);
  result.push("phase", phase);
  if (restored_from) result.push("restored_from", *restored_from);
  result.push("target_digest", target_digest);
  result.push("target_identity_digest", identity_digest);
  if (detail) result.push("detail", *detail);
  push_unreadable_backups(result, slots);
  push_set_aside_records(result, records);
  return result;
}

ProtocolResult<std::optional<TargetScope>> journal_scope(const Journal& journal) {
  if (!journal.target_scope) return std::optional<TargetScope>{};
  const std::optional<TargetScope> scope = parse_target_scope(*journal.target_scope);
  if (!scope) return refuse(ReasonCode::recovery_required, "the recorded recovery scope is invalid");
  return scope;
}

// The hold the interrupted change placed on its restore source.
Result<void> release_journaled_hold(const Journal& journal, std::string_view pool) {
  if (journal.holds_restore_source) TOLO_TRY(release_slot(pool, *journal.holds_restore_source));
  return {};
}

// Once a journal is resolved, what recovery resolves with none in the pool:
// a slot whose record cannot be read fails every listing of the pool, and
// the answers that meet it name recovery as what moves it aside, and
// incomplete captures go with it. Done while the journal still stands, so
// that a failure here leaves it to be resolved again.
ProtocolResult<std::vector<SetAsideSlot>> set_aside_slots_and_clear(const HarnessDescriptor& descriptor,
                                                                    const PoolLocation& location,
                                                                    const Journal& journal) {
  auto slots = TOLO_TRY_PROTOCOL(set_aside_unusable_slots(descriptor, location.pool.path));
  TOLO_TRY_PROTOCOL(release_journaled_hold(journal, location.pool.path));
  TOLO_TRY_PROTOCOL(clear_placed_notes(location.control_directory));
  TOLO_TRY_PROTOCOL(clear_journal(location.control_directory));
  return slots;
}

ProtocolResult<json::Value> confirm_committed(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                              const Journal& journal, std::optional<TargetScope> scope,
                                              const std::vector<std::string>& written,
                                              const std::vector<SetAsideRecord>& records) {
  const DigestText digest =
      TOLO_TRY(verify_committed_configuration(descriptor, location.target, journal, scope, written));
  const auto slots = TOLO_TRY(set_aside_slots_and_clear(descriptor, location, journal));
  return recovered_result("committed", std::nullopt, digest, digest, slots, records);
}

// Puts the target's content back from the slot: a native slot through its
// snapshot, an owned-path slot exactly when the journal says what the change
// created, else (a journal written without undo notes) by replacing what
// the provider state records with the payload.
ProtocolResult<void> restore_content(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                     const Journal& journal, std::optional<TargetScope> scope,
                                     const SlotRecord& record, const std::string& payload) {
  const std::string& root = target.canonical_path;
  if (journal.created_paths) TOLO_TRY(withdraw_created_paths(descriptor, target, *journal.created_paths));

  if (record.native_snapshot) {
    const CapturedFileSet current = TOLO_TRY(capture_native_file_set(descriptor, root, scope));
    const NativeSnapshot& saved = *record.native_snapshot;
    if (current.snapshot.base_root != saved.base_root || current.snapshot.roots != saved.roots ||
        current.snapshot.excluded != saved.excluded)
      return refuse(ReasonCode::recovery_required, "native recovery surface differs from this provider");
    TOLO_TRY_PROTOCOL(apply_native_snapshot(saved, payload, current.home));
  } else if (journal.created_paths) {
    TOLO_TRY(copy_payload_exactly(target, payload));
  } else {
    TOLO_TRY(replace_tree_contents(descriptor, target, payload,
                                   TOLO_TRY(load_recorded_written_paths(descriptor, root, scope)),
                                   /*structured=*/false));
  }

  if (journal.written_fields) TOLO_TRY(restore_written_fields(descriptor, target, *journal.written_fields));
  return {};
}

// The provider state as it was before the change: the saved one written
// back, or, when the target had none, the one the change wrote removed.
ProtocolResult<void> restore_provider_state(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                            const SlotRecord& record) {
  const std::string& root = target.canonical_path;
  if (record.previous_provider_state) {
    TOLO_TRY_PROTOCOL(write_provider_state(descriptor, *record.previous_provider_state, root,
                                           {record.previous_written_digests.value_or(WrittenDigests{}),
                                            record.previous_written_key_digests.value_or(WrittenKeyDigests{})}));
    return {};
  }
  if (!record.previous_written_paths) return {};
  // The digest record the change wrote with it goes after it.
  for (const std::string& path :
       {join_path(root, descriptor.state_file), join_path(root, written_digests_relative_path(descriptor))})
    if (auto removed = remove_link_free_file(path); !removed && removed.error().value() != ENOENT)
      return std::unexpected(absent_provider_metadata_error(removed.error().value()));
  return {};
}

ProtocolResult<json::Value> undo_prepared(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                          const Journal& journal, std::optional<TargetScope> scope,
                                          const std::vector<SetAsideRecord>& records,
                                          const std::vector<SetAsideRecord>& kept) {
  const ResolvedTarget& target = location.target;
  const BackupRef ref = TOLO_TRY(put_back_prepared_change(descriptor, location, journal, scope));
  const std::vector<std::string> written =
      TOLO_TRY(load_recorded_written_paths(descriptor, target.canonical_path, scope));
  // Measured while the journal still stands: once it is cleared the restore
  // stands too, and is never answered as a failure.
  const std::vector<std::string> exclusions = target_identity_exclusions(descriptor);
  const DigestText target_digest = TOLO_TRY_PROTOCOL(digest_directory_tree(target, written, exclusions));
  const DigestText identity_digest = TOLO_TRY_PROTOCOL(digest_directory_tree(target, written, exclusions));
  const auto slots = TOLO_TRY(set_aside_slots_and_clear(descriptor, location, journal));
  return recovered_result("prepared", ref, target_digest, identity_digest, slots, records,
                          kept.empty() ? std::nullopt : std::optional<std::string>(kept_edits_detail(journal, kept)));
}

// The prepared `journal` names a slot: none while that slot stands
// completed, so that it is undone from it; its standing when it is proven
// gone (the pool's listing lacks its name, or its record read
// proves it damaged, which moves it aside as any such slot), as the target
// can then no longer be put back. A slot that cannot be seen, or something
// else at its name, is refused, the Part's text first, then what stands
// there and what puts it right; nothing is moved.
ProtocolResult<std::optional<SlotStanding>> gone_journaled_slot(const HarnessDescriptor& descriptor,
                                                                const PoolLocation& location,
                                                                const Journal& journal) {
  const SlotStanding slot = look_at_slot(location.pool.path, *journal.backup_ref);
  const std::string absent = fmt::format("backup {} is absent or incomplete", *journal.backup_ref);
  const std::string root = location.target.canonical_path;
  switch (slot.kind) {
    case SlotStanding::Kind::completed:
      if (TOLO_TRY_PROTOCOL(unreadable_slot_reason(descriptor, slot.path))) return std::optional<SlotStanding>(slot);
      return std::optional<SlotStanding>();
    case SlotStanding::Kind::absent:
      return std::optional<SlotStanding>(slot);
    case SlotStanding::Kind::unseen:
      return std::unexpected(to_protocol_error(ProviderError{
          ErrorCode::integrity_mismatch,
          fmt::format("{}; {}; nothing was moved, and recover-operation --target {} --json can be run again", absent,
                      slot.what, lossy_utf8(root)),
          std::nullopt}));
    case SlotStanding::Kind::linked:
    case SlotStanding::Kind::replaced:
      break;
  }
  return std::unexpected(to_protocol_error(ProviderError{
      ErrorCode::integrity_mismatch,
      fmt::format("{}; {}", absent, journaled_slot_note(slot, journal, root).value_or("")), std::nullopt}));
}

// The prepared `journal` whose slot is gone: what stands at each of its
// paths is looked at first, for the answer; the staging files the change
// left beside them are kept in the pool's quarantine; the hold the change
// placed is released, as resolving it would; and the journal is moved into
// the quarantine last and made durable there. Nothing else is touched.
ProtocolResult<EngineRecovery> set_aside_journal_of_gone_slot(const HarnessDescriptor& descriptor,
                                                              const PoolLocation& location, const Journal& journal,
                                                              const SlotStanding& slot) {
  const std::string& pool = location.pool.path;
  const LeftStanding standing = TOLO_TRY(look_at_left_standing(descriptor, location, journal));
  // Kept where they went before the journal goes, so that a power loss
  // leaves them in the archive, or in their place with the journal.
  const std::vector<SetAsideRecord> staging = TOLO_TRY(keep_staging_leftovers(descriptor, location, journal));
  if (!staging.empty()) TOLO_TRY_PROTOCOL(flush_directory(join_path(pool, kQuarantineName)));
  for (const auto& kept : staging)
    TOLO_TRY_PROTOCOL(flush_directory(parent_path(kept.path).value_or(location.target.canonical_path)));
  TOLO_TRY_PROTOCOL(release_journaled_hold(journal, pool));
  TOLO_TRY_PROTOCOL(clear_placed_notes(location.control_directory));
  EngineRecovery gone;
  gone.detail = slot_gone_detail(slot, journal, left_standing_text(standing, location.target.canonical_path),
                                 !staging.empty());
  const std::string path = join_path(location.control_directory, kJournalName);
  if (auto moved = TOLO_TRY_PROTOCOL(set_aside_record(pool, path, slot_gone_reason(slot, journal))))
    gone.moved.push_back(std::move(*moved));
  gone.moved.insert(gone.moved.end(), staging.begin(), staging.end());
  // Durable before the answer says it is gone, so that no later change meets
  // it again after a power loss.
  TOLO_TRY_PROTOCOL(flush_directory(join_path(pool, kQuarantineName)));
  TOLO_TRY_PROTOCOL(flush_directory(location.control_directory));
  return gone;
}

// A damaged written-fields record refuses every backup-path change, the
// restore that would bring a sound one back included; without it, every
// file the provider shares with the user would read as one it wrote whole.
// It is kept, moved aside, and the record rebuilt for the provider state
// standing now takes its place in the same step. Its kept entries are
// written before that when it keeps more (a crash before the exchange
// leaves the damaged record, and recovery to run again), and removed after
// it when it keeps nothing more. None when nothing stands there any more.
// The rebuild reads every source whole or nothing is changed: a failed
// call on the way is refused, naming it, with the damaged record left where
// it stands; so is a failed exchange, the kept entries then put back as
// they were.
struct ReplacedRecord {
  std::optional<SetAsideRecord> moved;  // none for a record proven lost, published where none stood
  RebuiltWrittenFields rebuilt;
  std::optional<std::string> lost;  // why, when it was lost
};

// "; the damaged written-fields record {path} was left where it stands, and
// recover-operation --target {target} --json can be run again" after `error`.
ProtocolError damaged_record_left(ProtocolError error, const std::string& path, const std::string& root) {
  error.message += fmt::format("; the damaged written-fields record {} was left where it stands, and "
                               "recover-operation --target {} --json can be run again",
                               lossy_utf8(path), lossy_utf8(root));
  return error;
}

// Puts the kept entries at `path` back as `before` held them (absent when
// none); what was done instead is said after `error` when that fails too.
ProtocolError put_back_kept_fields(ProtocolError error, const std::string& path,
                                   const std::optional<std::string>& before) {
  Result<void> put = before ? replace_storage_file_atomically(path, *before) : Result<void>{};
  if (!before)
    if (auto removed = remove_link_free_file(path); !removed && removed.error().value() != ENOENT)
      put = fail_call(ErrorCode::state_unavailable, removed.error().value(), "cannot remove {}", lossy_utf8(path));
  if (!put)
    error.message += fmt::format("; {} holds the kept entries of the rebuilt record, since putting it back as it was "
                                 "failed too: {}",
                                 lossy_utf8(path), put.error().message);
  return error;
}

ProtocolResult<std::optional<ReplacedRecord>> replace_damaged_record(const HarnessDescriptor& descriptor,
                                                                     const PoolLocation& location, std::string why,
                                                                     const ForwardLedgerSource& forward_ledger,
                                                                     ProviderRecords& records) {
  const std::string& root = location.target.canonical_path;
  const std::string path = join_path(root, written_fields_relative_path(descriptor));
  const auto left = [&](ProtocolError error) {
    return std::unexpected(damaged_record_left(std::move(error), path, root));
  };
  auto state = records.state();
  if (!state) return left(to_protocol_error(std::move(state).error()));
  ForwardLedgerReading ledger;
  if (forward_ledger) {
    auto read = forward_ledger(location.target, **state);
    if (!read) return left(std::move(read).error());
    ledger = std::move(*read);
  }
  auto built = rebuild_written_fields(descriptor, location, **state, ledger);
  if (!built) return left(std::move(built).error());
  RebuiltWrittenFields rebuilt = std::move(*built);

  std::optional<SetAsideRecord> moved;
  if (rebuilt.record.empty()) {
    auto set_aside = set_aside_record(location.pool.path, path, why);
    if (!set_aside) return left(to_protocol_error(std::move(set_aside).error()));
    moved = std::move(*set_aside);
    // A record proven lost by its kept entries, where nothing is rebuilt
    // after all: they go aside too, else they would go on proving it lost.
    if (!moved) {
      const std::string kept = join_path(root, kept_fields_relative_path(descriptor));
      auto kept_moved = set_aside_record(location.pool.path, kept, why);
      if (!kept_moved) return left(to_protocol_error(std::move(kept_moved).error()));
      if (*kept_moved)
        return std::optional<ReplacedRecord>(ReplacedRecord{std::move(**kept_moved), std::move(rebuilt), why});
    }
  } else {
    const bool keeps_more = kept_fields_to_json(rebuilt.record).has_value();
    const std::string kept_path = join_path(root, kept_fields_relative_path(descriptor));
    std::optional<std::string> kept_before;
    if (keeps_more) {
      auto bytes = read_link_free_file(kept_path, target_file_limits::max_file_bytes);
      if (!bytes && !bytes.error().absent())
        return left(to_protocol_error(cannot_read_file_error(kept_path, bytes.error())));
      if (bytes) kept_before = std::move(*bytes);
      if (auto stored = store_kept_fields(descriptor, root, rebuilt.record); !stored)
        return left(put_back_kept_fields(to_protocol_error(std::move(stored).error()), kept_path, kept_before));
    }
    const std::string bytes = encode_written_fields(rebuilt.record);
    auto replaced = replace_record_setting_aside(location.pool.path, path, bytes, why);
    if (!replaced) {
      ProtocolError error = to_protocol_error(std::move(replaced).error());
      // A flush that failed once the records changed places leaves the
      // rebuilt record standing, with its kept entries: said so.
      auto standing = read_link_free_file(path, target_file_limits::max_file_bytes);
      if (standing && *standing == bytes) {
        error.message += fmt::format("; the damaged written-fields record {} was moved aside into the backup archive "
                                     "and the record rebuilt from {} stands in its place, which may not be durable "
                                     "yet; recover-operation --target {} --json can be run again",
                                     lossy_utf8(path), conjoined(rebuilt.sources), lossy_utf8(root));
        return std::unexpected(std::move(error));
      }
      if (keeps_more) error = put_back_kept_fields(std::move(error), kept_path, kept_before);
      return left(std::move(error));
    }
    moved = std::move(*replaced);
    if (!moved) {
      // Nothing stands there: the record proven lost is published in its
      // place, its kept entries (written above) first.
      if (auto stored = store_written_fields(descriptor, root, rebuilt.record); !stored) {
        ProtocolError error = to_protocol_error(std::move(stored).error());
        if (keeps_more) error = put_back_kept_fields(std::move(error), kept_path, kept_before);
        return left(std::move(error));
      }
      return std::optional<ReplacedRecord>(ReplacedRecord{std::nullopt, std::move(rebuilt), std::move(why)});
    }
    if (!keeps_more) {
      if (auto stored = store_kept_fields(descriptor, root, rebuilt.record); !stored) {
        ProtocolError error = to_protocol_error(std::move(stored).error());
        error.message += fmt::format("; the damaged written-fields record {} was moved aside to {} and the record "
                                     "rebuilt from {} stands in its place; {}, which it does not need, stays; "
                                     "recover-operation --target {} --json can be run again",
                                     lossy_utf8(path), lossy_utf8(moved->moved_to), conjoined(rebuilt.sources),
                                     lossy_utf8(kept_path), lossy_utf8(root));
        return std::unexpected(std::move(error));
      }
    }
  }
  if (!moved) return std::optional<ReplacedRecord>();
  return std::optional<ReplacedRecord>(ReplacedRecord{std::move(*moved), std::move(rebuilt), std::nullopt});
}

// Why a written-fields record that is absent or holds no entry was lost,
// when the forward store's record of the operation that wrote the provider
// state names keys it owns: that operation left them in the record. None
// when nothing there proves it (a store proven damaged proves nothing); a
// failed call while reading the store is refused.
ProtocolResult<std::optional<std::string>> lost_by_forward_ledger(const HarnessDescriptor& descriptor,
                                                                  const PoolLocation& location,
                                                                  const ForwardLedgerSource& forward_ledger,
                                                                  ProviderRecords& records) {
  if (!forward_ledger) return std::nullopt;
  const std::string& root = location.target.canonical_path;
  // A call that failed while looking is named, never taken for a record
  // that stands or a state that holds nothing.
  const std::optional<Observation> observed = TOLO_TRY(observe_written_fields(descriptor, location.target));
  if (!observed) return std::nullopt;
  const bool absent = !observed->file;
  if (!absent) {
    const std::optional<WrittenFields> record = parse_written_fields(observed->content);
    if (!record || !record->empty()) return std::nullopt;
  }
  auto state = records.state();
  if (!state) {
    if (proves_damage(state.error())) return std::nullopt;
    return std::unexpected(to_protocol_error(std::move(state).error()));
  }
  if (!(*state)->current_state()) return std::nullopt;
  // A store that could not be read is named, not taken for one that holds
  // nothing.
  const ForwardLedgerReading reading = TOLO_TRY(forward_ledger(location.target, **state));
  const std::optional<ForwardLedger>& ledger = reading.ledger;
  if (!ledger || ledger->record.empty()) return std::nullopt;
  const std::string path = join_path(root, written_fields_relative_path(descriptor));
  return fmt::format("{} {}, but the forward store's record of operation {} names keys this provider owns in {}, so "
                     "the record that held them was lost",
                     lossy_utf8(path), absent ? "is absent" : "holds no entry", ledger->operation_id,
                     lossy_utf8(ledger->record.begin()->first));
}

// What one run of recovery did before a refusal that followed, so that the
// refusal says what stands rather than that nothing was moved.
struct RecoverySteps {
  std::vector<std::string> done;
  void moved(const SetAsideRecord& record) {
    done.push_back(fmt::format("{} was moved aside to {}", lossy_utf8(record.path), lossy_utf8(record.moved_to)));
  }
  void moved(const std::vector<SetAsideSlot>& slots, std::string_view pool) {
    for (const auto& slot : slots)
      done.push_back(fmt::format("{} was moved aside to {}", lossy_utf8(join_path(pool, slot.name)),
                                 lossy_utf8(slot.moved_to)));
  }
};

// Whether `message` ends naming a call's path and the system error it
// failed with (as "{path}: {error}" does), of the errors a call meets that
// say nothing of what the tree holds.
bool names_failed_call(std::string_view message) {
  for (int err : kFailedCallErrors)
    if (message.ends_with(": " + errno_text(err))) return true;
  return false;
}

// The refusal `error` met after `steps`: what those did is said, in place
// of any word that nothing was, and that running recovery again goes on from
// there.
ProtocolError refused_after(ProtocolError error, const RecoverySteps& steps, std::string_view root) {
  const std::string again = fmt::format("recover-operation --target {} --json can be run again", lossy_utf8(root));
  // A failed call the refusal met is named, its path and error, whatever
  // engine met it, with the way on.
  const bool failed_call = error.cause && error.cause->kind == NamedCause::Kind::failed_call;
  if (failed_call)
    if (const std::string named = error.cause->text(); error.message.find(named) == std::string::npos)
      error.message += "; " + named;
  if ((failed_call || names_failed_call(error.message)) && steps.done.empty() &&
      error.message.find("can be run again") == std::string::npos)
    error.message += "; nothing was moved aside, and " + again;
  if (steps.done.empty()) return error;
  for (const std::string& claim : {"; nothing was moved aside, and " + again, "; nothing was moved, and " + again})
    if (auto at = error.message.find(claim); at != std::string::npos) error.message.erase(at, claim.size());
  if (const std::string tail = ", and " + again; error.message.ends_with(tail))
    error.message.erase(error.message.size() - tail.size());
  error.message += fmt::format("; before this, {}, and that stands; {}, and goes on from there",
                               conjoined(steps.done), again);
  return error;
}

}  // namespace

ProtocolResult<BackupRef> put_back_prepared_change(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                   const Journal& journal, std::optional<TargetScope> scope) {
  const ResolvedTarget& target = location.target;
  if (!journal.backup_ref)
    return refuse(ReasonCode::recovery_required,
                  "the journal names no backup, so the pre-operation target cannot be restored{}", kForwardResumeNote);
  const BackupRef ref = TOLO_TRY_PROTOCOL(parse_backup_slot_ref(*journal.backup_ref));
  // The slot is read across every step below: one directory, held.
  const std::optional<HeldRoot> held_slot = hold_slot_directory(location.pool.path, ref);
  const std::string payload = TOLO_TRY_PROTOCOL(open_completed_slot_payload(descriptor, location.pool.path, ref));
  // Only this slot is read: another slot's damaged record must not stand
  // between a target and its undo.
  const auto read = TOLO_TRY_PROTOCOL(read_slot_record(descriptor, join_path(location.pool.path, ref)));
  if (!read) return refuse(ReasonCode::provider_unavailable, "{} is not a completed backup of this target", ref);
  const SlotRecord& record = *read;

  if (const auto& saved = record.previous_provider_state) {
    if (saved->canonical_target != lossy_utf8(target.canonical_path) || saved->provider_id != descriptor.provider_id ||
        saved->harness_id != descriptor.harness_id)
      return refuse(ReasonCode::recovery_required, "saved provider metadata belongs to another target");
  }

  TOLO_TRY(restore_content(descriptor, target, journal, scope, record, payload));
  if (!record.native_snapshot) {
    const std::vector<std::string> restored = TOLO_TRY(payload_file_paths(payload));
    TOLO_TRY_PROTOCOL(remove_staging_leftovers(target.canonical_path, restored));
  }
  if (journal.created_paths) TOLO_TRY_PROTOCOL(remove_staging_leftovers(target.canonical_path, *journal.created_paths));
  if (journal.moves_predecessor_stamp.value_or(false))
    TOLO_TRY(return_adopted_stamp(target.canonical_path, descriptor.control_directory, descriptor.predecessor_stamp));
  TOLO_TRY(restore_provider_state(descriptor, target, record));
  return ref;
}

namespace {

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
    if (!error.message.ends_with("can be run again"))
      error.message += fmt::format("; recover-operation --target {} --json can be run again",
                                   lossy_utf8(location.target.canonical_path));
    return std::unexpected(to_protocol_error(std::move(error)));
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
  // went with it stands alone.
  const std::size_t linked_records = records.size();
  auto irregular = set_aside_irregular_records(
      location.pool.path, {join_path(location.control_directory, kKeptFieldsName),
                           join_path(location.control_directory, staging_name(kWrittenFieldsName)),
                           join_path(location.control_directory, staging_name(kKeptFieldsName)),
                           join_path(location.control_directory, kWrittenDigestsName),
                           join_path(location.control_directory, staging_name(kWrittenDigestsName))});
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

  std::optional<Journal> journal = TOLO_TRY_PROTOCOL(read_journal(location.control_directory));
  // A prepared journal naming no backup is the forward engine's; only what
  // that engine can no longer finish is resolved here. Once it has moved
  // the journal aside, recovery goes on as with none.
  std::optional<EngineRecovery> above;
  if (journal && journal->phase == JournalPhase::prepared && !journal->backup_ref && engines_above) {
    above = TOLO_TRY(engines_above(location));
    if (!above->moved.empty()) {
      for (const auto& record : above->moved) steps.moved(record);
      journal = TOLO_TRY_PROTOCOL(read_journal(location.control_directory));
      if (journal) return no_journal_result({}, records, *above, std::nullopt, std::nullopt, wrong_types);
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
    const auto nothing_moved = [&](ProtocolError error) {
      error.message += fmt::format("; nothing was moved aside, and recover-operation --target {} --json can be run "
                                   "again",
                                   lossy_utf8(location.target.canonical_path));
      return std::unexpected(std::move(error));
    };
    // The state file is read once, for every look below that needs it.
    ProviderRecords state_records(descriptor, location.target.canonical_path);
    auto damage = written_fields_damage(descriptor, location.target, state_records);
    if (!damage) return nothing_moved(std::move(damage).error());
    std::optional<std::string> why = std::move(*damage);
    if (!why) why = TOLO_TRY(lost_by_forward_ledger(descriptor, location, forward_ledger, state_records));
    if (!why) {
      auto lost = lost_by_forward_state(descriptor, location.target, state_records);
      if (!lost) return nothing_moved(std::move(lost).error());
      why = std::move(*lost);
    }
    if (why) {
      auto replaced =
          TOLO_TRY(replace_damaged_record(descriptor, location, std::move(*why), forward_ledger, state_records));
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
          auto loaded = state_records.state();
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
    return no_journal_result(moved, std::move(set_aside), *above, damaged, gone, wrong_types);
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
    if (names_failed_call(error.message))
      error.message += fmt::format("; nothing was moved aside, and recover-operation --target {} --json can be run "
                                   "again",
                                   target_text);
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
    if (!error.message.ends_with("can be run again"))
      error.message += fmt::format("; nothing was moved aside, and recover-operation --target {} --json can be run "
                                   "again",
                                   shown);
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
  RecoverySteps steps;
  auto recovered = recover_locked(descriptor, location, engines_above, forward_ledger, steps);
  if (!recovered)
    return std::unexpected(refused_after(std::move(recovered).error(), steps, location.target.canonical_path));
  return recovered;
}

ProtocolResult<DigestText> verify_committed_configuration(const HarnessDescriptor& descriptor,
                                                          const ResolvedTarget& target, const Journal& journal,
                                                          std::optional<TargetScope> scope,
                                                          const std::vector<std::string>& written_paths) {
  const std::string& root = target.canonical_path;
  const LoadedProviderState loaded = TOLO_TRY_PROTOCOL(read_provider_state(descriptor, root));
  const DigestText digest =
      TOLO_TRY_PROTOCOL(digest_directory_tree(target, written_paths, target_identity_exclusions(descriptor)));
  const ProviderState* state = loaded.current_state();
  if (!state) return std::unexpected(committed_result_differs());

  // The state must be the one this operation wrote. Its recorded identity
  // is not compared with the target as it stands: the change was complete
  // when it was committed, so a difference can only be an edit made since,
  // which status reports as drift. Refusing for it would leave every command
  // refused until the edit was undone by hand.
  const bool matches = state->protocol_version == 3 && state->provider_id == descriptor.provider_id &&
                       state->harness_id == descriptor.harness_id && state->canonical_target == lossy_utf8(root) &&
                       state->operation_id == journal.operation_id &&
                       state->provider_plan_digest == std::optional(journal.plan_digest) &&
                       state->backup_ref == journal.backup_ref &&
                       state->native_ownership == scope_native_namespaces(descriptor, scope);
  if (!matches) return std::unexpected(committed_result_differs());
  const std::optional<TargetScope> managed = recorded_target_scope(descriptor, loaded);
  if (managed != scope) return std::unexpected(committed_result_differs());
  return digest;
}

}  // namespace tolo
