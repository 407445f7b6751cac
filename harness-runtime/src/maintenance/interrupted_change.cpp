#include "harness-runtime/src/maintenance/interrupted_change.hpp"

#include <fmt/format.h>

#include "forward/readers/active_operation.hpp"
#include "forward/readers/transaction_journal.hpp"
#include "forward/store/engine_view.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"

namespace tolo {

namespace {

// The operation the forward store holds active, with what finishes it or
// cancels it; none when there is none, or when the store cannot be read
// (busy or damaged, which the commands that act on it name).
std::optional<std::string> unfinished_forward_note(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                   const Journal* journal, int control_fd) {
  auto store = open_forward_records_to_read(target);
  if (!store) return std::nullopt;
  // An install recovery set aside unfinished, which its kept journal alone
  // names now.
  const auto set_aside = [&]() -> std::optional<std::string> {
    if (control_fd < 0) return std::nullopt;
    auto note = forward::set_aside_operation_note(descriptor, target, control_fd, *store ? &**store : nullptr,
                                                  "", "", "");
    return note ? *note : std::nullopt;
  };
  if (!*store) return set_aside();
  auto active = forward::load_active_operation(**store);
  if (!active) return std::nullopt;
  if (!*active) return set_aside();
  const forward::ActiveOperation& operation = **active;
  std::string kind = operation.operation;
  if (journal && journal->operation_id == operation.id) kind = journal->operation;
  return fmt::format("forward operation {}{} did not finish, and what the target and its records show of it is not "
                     "final: {}",
                     lossy_utf8(operation.id), kind.empty() ? "" : fmt::format(" ({})", kind),
                     forward::unfinished_operation_way_out(operation, control_fd));
}

}  // namespace

std::optional<std::string> interrupted_change_note(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                   int control_fd, const Result<std::optional<Journal>>& journal) {
  if (!journal) return std::nullopt;
  const Journal* published = *journal ? &**journal : nullptr;
  // The forward engine's journal names no backup; its operation, or one it
  // holds with no journal yet, is finished or cancelled through the store.
  if (!published || (published->phase == JournalPhase::prepared && !published->backup_ref)) {
    if (std::optional<std::string> note = unfinished_forward_note(descriptor, location.target, published, control_fd))
      return note;
    // A damaged store with no journal standing says nothing of an operation
    // left unfinished: the last one may have finished before the damage.
    if (!published)
      if (std::optional<std::string> unopenable = unopenable_store_way_out(location.target))
        return fmt::format("a forward operation may not have finished{}", *unopenable);
    if (std::optional<std::string> leftovers = forward::leftovers_way_out(location.target))
      return fmt::format("{}{}",
                         published ? fmt::format("operation {} ({}) did not finish", published->operation_id,
                                                 published->operation)
                                   : std::string("a forward operation did not finish"),
                         *leftovers);
    if (!published) return std::nullopt;
  }
  const Journal& found = *published;
  const std::string target = lossy_utf8(location.target.canonical_path);
  const std::string head = fmt::format("operation {} ({}) did not finish", found.operation_id, found.operation);
  if (found.phase == JournalPhase::committed)
    return fmt::format("{}: its change is made and recorded, and recover-operation --target {} --json ends it, "
                       "keeping that change",
                       head, target);
  if (const std::optional<SlotStanding> slot = look_at_journaled_slot(found, location.pool.path))
    if (std::optional<std::string> note = journaled_slot_note(*slot, found, location.target.canonical_path))
      return fmt::format("{}, and {}", head, *note);
  return fmt::format("{}, and what the target and its records show of it is not final: recover-operation --target "
                     "{} --json puts the target back as it was before it",
                     head, target);
}

}  // namespace tolo
