/*
 * Builds the answers given when a command or recovery meets a prepared journal whose backup slot
 * may be missing, linked, replaced, damaged or impossible to look at. A lookup first turns the
 * journal into a SlotStanding, and its kind then decides which text applies. The note functions
 * only format that finding, while the two refuse functions turn it, or a failed journal read, into
 * a protocol error. No state is kept here, so a text is only as current as the standing passed in.
 */
#include "setup-core/src/journal/journaled_slot.hpp"

#include "platform/unicode.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// How the target stands once the journal is moved aside, said alike by
// every answer that names that way out.
std::string left_as_it_stands(const Journal& journal) {
  // Opens with "and" and has no closing punctuation, so the calling sentence supplies the comma
  // before it.
  return fmt::format("and the target stays as the interrupted {} left it, each file whole, old or new",
                     journal.operation);
}

// A slot recovery meets gone: nothing at its name, or a completed slot
// whose record proves it damaged.
std::string_view gone(const SlotStanding& slot) {
  // Every kind but absent reads as "cannot be read", so a completed slot may be passed only once
  // its damage is established elsewhere; the kind alone does not show it.
  return slot.kind == SlotStanding::Kind::absent ? "does not exist" : "cannot be read";
}

}  // namespace

std::optional<SlotStanding> look_at_journaled_slot(const Journal& journal, std::string_view pool) {
  // None here means there is no slot to ask about, unlike a missing slot, which comes back as a
  // standing of kind absent. The second test also guards the dereference below.
  if (journal.phase != JournalPhase::prepared || !journal.backup_ref) return std::nullopt;
  return look_at_slot(pool, *journal.backup_ref);
}

std::optional<SlotStanding> look_at_journaled_slot_beneath(const Journal& journal, int control_fd,
                                                           std::string_view pool) {
  // Keep this condition equal to the one in look_at_journaled_slot, or the two lookups would
  // disagree on which journals have a slot to check.
  if (journal.phase != JournalPhase::prepared || !journal.backup_ref) return std::nullopt;
  return look_at_slot_beneath(control_fd, pool, *journal.backup_ref);
}

std::optional<std::string> journaled_slot_note(const SlotStanding& slot, const Journal& journal,
                                               std::string_view target_root) {
  const std::string path = lossy_utf8(slot.path);
  switch (slot.kind) {
    case SlotStanding::Kind::absent:
      return fmt::format("{} does not exist, so the target can no longer be put back as it was before operation {} "
                         "({}): recover-operation --target {} --json moves the journal aside into the backup "
                         "archive, changing nothing else, {}",
                         path, journal.operation_id, journal.operation, lossy_utf8(target_root),
                         left_as_it_stands(journal));
    case SlotStanding::Kind::linked:
    case SlotStanding::Kind::replaced:
      return fmt::format("{} is {}, and {}", path, slot.what, journaled_slot_way_out(slot, journal, target_root));
    // Both kinds give none because require_no_pending_recovery words them itself before it calls
    // this function.
    case SlotStanding::Kind::completed:
    case SlotStanding::Kind::unseen:
      break;
  }
  return std::nullopt;
}

std::string damaged_journaled_slot_note(std::string_view why, const Journal& journal, std::string_view target_root) {
  return fmt::format("{}, so the target can no longer be put back as it was before operation {} ({}): "
                     "recover-operation --target {} --json moves the slot and the journal aside into the backup "
                     "archive, changing nothing else, {}",
                     lossy_utf8(why), journal.operation_id, journal.operation, lossy_utf8(target_root),
                     left_as_it_stands(journal));
}

std::string unseen_journaled_slot_note(std::string_view cause, std::string_view slot_path, const Journal& journal,
                                       std::string_view target_root) {
  // The placeholders take the root before the operation and the slot path last, which is not the
  // parameter order.
  return fmt::format("{}; nothing was changed, and recover-operation --target {} --json looks at the backups again "
                     "and puts the target back as it was before operation {} ({}) from the backup {} taken before it "
                     "while that backup stands",
                     lossy_utf8(cause), lossy_utf8(target_root), journal.operation_id, journal.operation,
                     lossy_utf8(slot_path));
}

std::string journaled_slot_way_out(const SlotStanding& slot, const Journal& journal, std::string_view target_root) {
  const std::string root = lossy_utf8(target_root);
  // The text never says what stands at the name, so callers put that first: journaled_slot_note
  // from `slot.what`, refuse_linked_journaled_slot through storage_link_error.
  return fmt::format("the journal of operation {} names it as the backup taken before that {}: with the slot "
                     "directory put back at {} in its place, recover-operation --target {} --json puts the target "
                     "back as it was before; with it moved away and nothing in its place, recover-operation "
                     "--target {} --json moves the journal aside, {}",
                     journal.operation_id, journal.operation, lossy_utf8(slot.path), root, root,
                     left_as_it_stands(journal));
}

ProtocolResult<void> refuse_unread_journal(const PoolLocation& location, const Result<std::optional<Journal>>& journal) {
  if (journal) return {};
  // Only a failed call keeps its system error; damage seen in the journal
  // is met by the commands themselves.
  const std::error_code& failed = journal.error().failure;
  // An error code of value 0 means no call failed. The category test ensures that the value handed
  // to failed_read_error below is a system error number.
  if (!failed || failed.category() != std::system_category()) return {};
  ProviderError error = failed_read_error(join_path(location.control_directory, kJournalName), failed.value());
  // The code is overridden because a journal that could not be read may still stand for an
  // unresolved change.
  error.code = ErrorCode::recovery_required;
  error.set_way_out(run_again_clause("once it can be read, the command can be run again"));
  return std::unexpected(to_protocol_error(std::move(error)));
}

ProtocolResult<void> refuse_linked_journaled_slot(const PoolLocation& location,
                                                  const Result<std::optional<Journal>>& journal) {
  // Has to come first: the next line lets every failed read pass as if there were no journal.
  TOLO_TRY(refuse_unread_journal(location, journal));
  if (!journal || !*journal) return {};
  const std::optional<SlotStanding> slot = look_at_journaled_slot(**journal, location.pool.path);
  // A replaced slot passes here as well; only a link is refused.
  if (!slot || slot->kind != SlotStanding::Kind::linked) return {};
  ProviderError error = storage_link_error(slot->path);
  error.set_way_out(Clause{journaled_slot_way_out(*slot, **journal, location.target.canonical_path)});
  return std::unexpected(to_protocol_error(std::move(error)));
}

std::string slot_gone_reason(const SlotStanding& slot, const Journal& journal) {
  return fmt::format("the journal of operation {} ({}), whose backup {} {}", journal.operation_id, journal.operation,
                     lossy_utf8(slot.path), gone(slot));
}

std::string slot_gone_detail(const SlotStanding& slot, const Journal& journal, std::string_view standing,
                             bool kept_staging) {
  // Carries its own leading comma, so the sentence stays whole when nothing was kept.
  const std::string staging =
      kept_staging ? fmt::format(", with the staging files the {} left beside its files", journal.operation) : "";
  // `standing` follows "left it" with no separator, so it must bring its own leading space or
  // punctuation.
  return fmt::format("{}, the backup taken before operation {} ({}), {}, so the target can no longer be "
                     "put back as it was before it: the journal was moved aside and kept in the backup archive{}, and "
                     "nothing else in the target was changed; the target stands as the interrupted {} left it{}; "
                     "planning and applying go on from the target as it stands",
                     lossy_utf8(slot.path), journal.operation_id, journal.operation, gone(slot), staging,
                     journal.operation, standing);
}

}  // namespace tolo
