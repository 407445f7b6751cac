#include "harness-runtime/src/maintenance/target_diff_report.hpp"

#include <sys/stat.h>

#include "backups/pool_location.hpp"
#include "harness-runtime/src/maintenance/interrupted_change.hpp"
#include "harness-runtime/src/maintenance/recorded_setup_road.hpp"
#include "harness-runtime/src/maintenance/report_text.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/identity_exclusions.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "setup-core/src/apply/target_observation.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

ProtocolResult<void> report_target_diff(const HarnessDescriptor& descriptor, std::string_view target) {
  const auto resolved = TOLO_TRY_PROTOCOL(resolve_target_directory(target, descriptor.control_directory));
  const std::string& root = resolved.canonical_path;
  // Held from its resolution to the report: every look beneath it starts
  // from the descriptor held, never from its path again.
  const auto held_root = hold_target_root(resolved);
  // A link in the state file's place is refused naming the recovery that
  // moves it aside, as planning refuses it.
  ProviderRecords first(descriptor, root);
  const auto before = TOLO_TRY(read_target_state(descriptor, resolved, first));
  std::vector<std::string> selected;
  if (const ProviderState* state = before.current_state()) selected = state->written_paths;
  const auto observed =
      TOLO_TRY_PROTOCOL(digest_directory_tree(resolved, selected, target_identity_exclusions(descriptor)));

  // Read again after digesting: the report compares against the state as it
  // stands now, not as it stood before the walk.
  ProviderRecords now(descriptor, root);
  const auto loaded = TOLO_TRY(read_target_state(descriptor, resolved, now));
  // A change left unfinished makes the comparison provisional; it is said
  // last, whatever the comparison found.
  const PoolLocation location = locate_backup_pool(resolved);
  const HeldControlFiles held = TOLO_TRY_PROTOCOL(hold_control_files(location));
  const int control_fd = held.control_fd();
  // A journal whose read failed proves no change finished: refused, as the
  // other reports refuse it, rather than passed over in silence.
  const auto journal = read_journal_at(control_fd, location.control_directory);
  TOLO_TRY(refuse_unread_journal(location, journal));
  const std::optional<std::string> pending = interrupted_change_note(descriptor, location, control_fd, journal);
  const auto print_pending = [&] {
    if (!pending) return;
    print_line("");
    print_line(fmt::format("Not finished: {}", *pending));
  };
  const ProviderState* state = loaded.current_state();
  if (!state) {
    print_line(fmt::format("Nothing to compare: {} has applied no setup here.", descriptor.provider_id));
    print_pending();
    return {};
  }
  if (state->target_identity_digest == observed) {
    print_line("The target matches the setup recorded in it.");
    print_pending();
    return {};
  }
  print_line(fmt::format("The target has changed since {} was applied.",
                         state->setup_stable_id.value_or("the recorded setup")));
  print_line(fmt::format("  recorded {}", abbreviate_digest(state->target_identity_digest)));
  print_line(fmt::format("  observed {}", abbreviate_digest(observed)));
  print_line("");
  print_line("This provider owns:");
  for (std::string_view name : descriptor.native_namespaces) {
    struct stat st {};
    const bool present = stat_held_path(join_path(root, name), st, true) == 0;
    print_line(fmt::format("  {}  {}", present ? "present" : "absent ", name));
  }
  print_line("");
  const RecordedSetupRoad road = TOLO_TRY(recorded_setup_road(descriptor, root, *state));
  switch (road.kind) {
    case RecordedSetupRoad::Kind::reinstall:
      print_line("`reinstall` puts the recorded setup back. Everything else is left alone.");
      break;
    case RecordedSetupRoad::Kind::bundle:
      print_line(fmt::format("The replace of its bundle puts the recorded setup back: {}. Everything else is left "
                             "alone.",
                             road.commands));
      break;
    case RecordedSetupRoad::Kind::none:
      print_line("The recorded state names no setup, so there is nothing to re-apply.");
      break;
    case RecordedSetupRoad::Kind::removed_then_bundle:
      print_line(fmt::format("`remove` and then the forward install of its bundle put the recorded setup back: {}. "
                             "Everything else is left alone.",
                             road.commands));
      break;
    case RecordedSetupRoad::Kind::unshipped:
      print_line(fmt::format("The recorded setup {} is not in the setup catalog, so nothing re-applies it.",
                             quoted(*state->setup_stable_id)));
      break;
  }
  print_pending();
  return {};
}

}  // namespace tolo
