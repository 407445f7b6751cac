#include "setup-core/src/apply/journal_resolution.hpp"

#include "backups/slot_hold.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_building.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/identity_exclusions.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/plan/scope_binding.hpp"
#include "setup-core/src/apply/kept_edits.hpp"
#include "setup-core/src/apply/left_standing.hpp"
#include "setup-core/src/apply/prepared_change_undo.hpp"
#include "setup-core/src/apply/recovery_answer.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

namespace {

ProtocolError committed_result_differs() {
  return ProtocolError::coded(
      ReasonCode::recovery_required,
      "the committed configuration result differs from its recorded operation; the journal was preserved");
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

}  // namespace

ProtocolResult<std::optional<TargetScope>> journal_scope(const Journal& journal) {
  if (!journal.target_scope) return std::optional<TargetScope>{};
  const std::optional<TargetScope> scope = parse_target_scope(*journal.target_scope);
  if (!scope) return refuse(ReasonCode::recovery_required, "the recorded recovery scope is invalid");
  return scope;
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
    {
      ProviderError error{ErrorCode::integrity_mismatch, fmt::format("{}; {}", absent, slot.what), std::nullopt};
      error.set_way_out(recover_again(lossy_utf8(root), "; nothing was moved, and "));
      return std::unexpected(to_protocol_error(std::move(error)));
    }
    case SlotStanding::Kind::linked:
    case SlotStanding::Kind::replaced:
      break;
  }
  return std::unexpected(to_protocol_error(ProviderError{
      ErrorCode::integrity_mismatch,
      fmt::format("{}; {}", absent, journaled_slot_note(slot, journal, root).value_or("")), std::nullopt}));
}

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
