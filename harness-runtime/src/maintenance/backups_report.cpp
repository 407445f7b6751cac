#include "harness-runtime/src/maintenance/backups_report.hpp"

#include "backups/backup_pool.hpp"
#include "backups/completed_slots.hpp"
#include "backups/pool_location.hpp"
#include "backups/slot_hold.hpp"
#include "harness-runtime/src/maintenance/interrupted_change.hpp"
#include "harness-runtime/src/maintenance/report_text.hpp"
#include "home/provider_state/state_file.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

namespace {

// Whether the state standing was written by a forward change, which
// captures no backup. A state that cannot be read says nothing of it here;
// the commands that act on it name it.
bool last_change_was_forward(const HarnessDescriptor& descriptor, const ResolvedTarget& target) {
  ProviderRecords records(descriptor, target.canonical_path);
  auto loaded = records.state();
  return loaded && forward_road_applies((*loaded)->current_state());
}

}  // namespace

ProtocolResult<void> report_backups(const HarnessDescriptor& descriptor, std::string_view target) {
  const auto resolved = TOLO_TRY_PROTOCOL(resolve_target_directory(target, descriptor.control_directory));
  const PoolLocation location = locate_backup_pool(resolved);
  const std::string& pool = location.pool.path;
  // Held for the report's life: the journal and the markers are read
  // beneath the directories opened here.
  const HeldControlFiles held = TOLO_TRY_PROTOCOL(hold_control_files(location));
  const int control_fd = held.control_fd();
  // Read once: what the command says of an unfinished change is what it
  // refused over.
  const auto journal = read_journal_at(control_fd, location.control_directory);
  TOLO_TRY(refuse_linked_journaled_slot(location, journal));
  const auto slots = TOLO_TRY_PROTOCOL(list_completed_slots(descriptor, pool));
  // While a change is unfinished restore is refused until recovery decides
  // it, so no slot is restored by default then.
  const std::optional<std::string> pending = interrupted_change_note(descriptor, location, control_fd, journal);
  const auto print_pending = [&] {
    if (!pending) return;
    print_line("");
    print_line(fmt::format("Not finished: {}", *pending));
  };
  if (slots.empty()) {
    print_line(last_change_was_forward(descriptor, resolved)
                   ? "No backups. Forward changes capture none; one is captured before every other change."
                   : "No backups. One is captured before every change.");
    print_pending();
    return {};
  }
  print_line(fmt::format("Backups of {}, newest first:", path_text(resolved.canonical_path)));
  print_line("");
  bool newest = !pending;
  for (const auto& slot : slots) {
    std::string suffix = newest ? "  (restored by default)" : "";
    newest = false;
    const auto reason = TOLO_TRY_PROTOCOL(find_hold_reason_at(descriptor, held.pool_fd(), pool, slot.backup_ref));
    if (reason) suffix += fmt::format("  (held: {})", *reason);
    print_line(fmt::format("  {}{}", slot.backup_ref, suffix));
    print_line(fmt::format("      before {}, setup {}", slot.operation, slot.setup_id.value_or("none")));
  }
  print_line("");
  print_line("Restore a specific one with:  restore --backup <ref> --target <dir>");
  print_pending();
  return {};
}

}  // namespace tolo
