#include "harness-runtime/src/maintenance/interrupted_change.hpp"

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"

namespace tolo {

std::optional<std::string> interrupted_change_note(const PoolLocation& location) {
  auto journal = read_journal(location.control_directory);
  if (!journal || !*journal) return std::nullopt;
  const Journal& found = **journal;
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
