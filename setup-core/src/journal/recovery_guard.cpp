#include "setup-core/src/journal/recovery_guard.hpp"

#include <sys/stat.h>

#include "backups/backup_pool.hpp"
#include "backups/completed_slots.hpp"
#include "backups/incomplete_slots.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

Result<void> require_no_pending_recovery(int control_fd, std::string_view control_directory,
                                         const std::vector<std::string>& incomplete_slots,
                                         const std::vector<UnreadableSlot>& unreadable_slots,
                                         const std::function<std::optional<std::string>()>& leftover_note) {
  // A journal naming no backup, and the transaction directory, are the
  // forward engine's: recovery leaves its operation alone, and the same
  // apply-operation finishes it, unless the forward engine says otherwise.
  const auto forward_note = [&]() -> std::string {
    if (leftover_note)
      if (std::optional<std::string> note = leftover_note()) return std::move(*note);
    return std::string(kForwardResumeNote);
  };
  // The control directory is the target's own.
  const std::string target = parent_path(control_directory).value_or("");
  // A prepared journal whose slot is gone, has something else at its name,
  // or whose record proves it damaged says so, and what recovery then does
  // or what puts it right.
  const auto slot_note = [&](const Journal& journal) -> std::string {
    const auto slot = look_at_journaled_slot_beneath(journal, control_fd, join_path(control_directory, kBackupPoolName));
    if (slot && slot->kind == SlotStanding::Kind::completed) {
      for (const UnreadableSlot& damaged : unreadable_slots)
        if (file_name(damaged.path) == file_name(slot->path))
          return "; " + damaged_journaled_slot_note(damaged.reason.rendered(), journal, target);
    }
    // The slot stands: recovery puts the target back from it.
    if (slot && slot->kind == SlotStanding::Kind::completed)
      return fmt::format("; recover-operation --target {} --json puts the target back as it was before operation {} "
                         "({}), from the backup {} taken before it",
                         lossy_utf8(target), lossy_utf8(journal.operation_id), journal.operation,
                         lossy_utf8(slot->path));
    // A call that failed on the way proves nothing: it is named, and
    // recovery, which looks again, is what gets on.
    if (slot && slot->kind == SlotStanding::Kind::unseen)
      return "; " + unseen_journaled_slot_note(slot->what, slot->path, journal, target);
    const auto note = slot ? journaled_slot_note(*slot, journal, target) : std::nullopt;
    return note ? "; " + *note : "";
  };
  // A committed change is made and recorded; recovery only ends it.
  const auto committed_note = [&](const Journal& journal) {
    return fmt::format("; recover-operation --target {} --json confirms the change operation {} ({}) made against "
                       "the provider state it recorded and clears the journal, changing no file of the target",
                       lossy_utf8(target), lossy_utf8(journal.operation_id), journal.operation);
  };
  // Slots left incomplete, or whose record cannot be read.
  const auto require_no_pending_slots = [&]() -> Result<void> {
    if (!incomplete_slots.empty())
      return fail(ErrorCode::recovery_required,
                  "backup slot {} is incomplete; run recovery before planning; recover-operation --target {} --json "
                  "moves it aside into the backup archive, changing no file of the target",
                  incomplete_slots.front(), lossy_utf8(target));
    // The pruning after a capture lists every completed slot and would fail
    // on it, so it blocks a change as an incomplete slot does, before the
    // capture rather than after it. It keeps its own code, which every other
    // command that lists the slots answers with too.
    if (!unreadable_slots.empty()) {
      ProviderError error = unreadable_slots.front().reason;
      error.source.reset();
      error.set_way_out(Clause{slot_set_aside_note(target)});
      return fail(std::move(error));
    }
    return {};
  };
  const std::string transaction_path = join_path(control_directory, kTransactionName);
  // No control directory: nothing stands in it.
  if (control_fd < 0) return require_no_pending_slots();
  auto journal = TOLO_TRY(read_journal_at(control_fd, control_directory));
  if (journal)
    return fail(ErrorCode::recovery_required, "operation {} is journaled as {}; run recovery before planning{}",
                journal->operation_id, display_journal_phase(journal->phase),
                !journal->backup_ref                       ? forward_note()
                : journal->phase == JournalPhase::committed ? committed_note(*journal)
                                                            : slot_note(*journal));
  // Looked for without following a link: anything at its name, a link
  // too, is a leftover, and a look that failed proves none absent.
  if (auto transaction = entry_stands_at(control_fd, kTransactionName); !transaction)
    return fail(failed_look_error(transaction_path, transaction.error().value()));
  else if (*transaction)
    return fail(ErrorCode::recovery_required, "a transaction directory remains at {}; run recovery before planning{}",
                transaction_path, forward_note());
  return require_no_pending_slots();
}

ProtocolResult<void> require_target_recovered(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                              const ForwardEngineView& forward) {
  const std::optional<UniqueFd> control = TOLO_TRY_PROTOCOL(hold_control_directory(location.target));
  return require_target_recovered(descriptor, location, control ? control->get() : -1, forward);
}

ProtocolResult<void> require_target_recovered(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                              int control_fd, const ForwardEngineView& forward) {
  const std::string& control = location.control_directory;
  // The slots are listed beneath the pool held from the held control
  // directory, never by the pool's path again.
  const std::string& pool = location.pool.path;
  auto held_pool = control_fd < 0 ? Result<std::optional<UniqueFd>>() : hold_backup_pool(control_fd, pool);
  using Incomplete = Result<std::vector<std::string>>;
  using Unreadable = Result<std::vector<UnreadableSlot>>;
  const int pool_fd = held_pool && *held_pool ? (*held_pool)->get() : -1;
  auto incomplete = !held_pool ? Incomplete(std::unexpected(held_pool.error()))
                    : pool_fd < 0 ? Incomplete(std::vector<std::string>{})
                                  : list_incomplete_slots_at(pool_fd, pool);
  auto unreadable = incomplete && pool_fd >= 0 ? list_unreadable_slots_at(descriptor, pool_fd, pool)
                                               : Unreadable(std::vector<UnreadableSlot>{});
  if (!incomplete || !unreadable) {
    ProviderError error = !incomplete ? std::move(incomplete).error() : std::move(unreadable).error();
    // A call that failed while the slots were listed, under a prepared
    // journal that names one, leaves that journal what refuses: the failed
    // call is named after it, and recovery, which looks again, gets on.
    auto journal = control_fd < 0 ? Result<std::optional<Journal>>() : read_journal_at(control_fd, control);
    if (journal && *journal && (*journal)->phase == JournalPhase::prepared && (*journal)->backup_ref) {
      const std::string target = lossy_utf8(location.target.canonical_path);
      return refuse(ReasonCode::recovery_required, "operation {} is journaled as {}; run recovery before planning; {}",
                    (*journal)->operation_id, display_journal_phase((*journal)->phase),
                    unseen_journaled_slot_note(error.rendered(), join_path(location.pool.path, *(*journal)->backup_ref),
                                               **journal, target));
    }
    return std::unexpected(to_protocol_error(std::move(error)));
  }
  const auto leftover_note = [&]() -> std::optional<std::string> {
    if (!forward.leftover_note) return std::nullopt;
    return forward.leftover_note(location.target);
  };
  TOLO_TRY_PROTOCOL(require_no_pending_recovery(control_fd, control, *incomplete, *unreadable, leftover_note));
  const std::string state_file = join_path(location.target.canonical_path, descriptor.state_file);
  struct stat st {};
  if (::lstat(state_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(to_protocol_error(linked_record_error(state_file, location.target.canonical_path)));
  return {};
}

}  // namespace tolo
