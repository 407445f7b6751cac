#include "harness-runtime/src/maintenance/target_status_report.hpp"

#include "backups/backup_pool.hpp"
#include "backups/completed_slots.hpp"
#include "backups/pool_location.hpp"
#include "harness-runtime/src/maintenance/interrupted_change.hpp"
#include "harness-runtime/src/maintenance/report_text.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/identity_exclusions.hpp"
#include "setup-core/src/apply/target_observation.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

ProtocolResult<void> report_target_status(const HarnessDescriptor& descriptor, std::string_view target) {
  const auto resolved = TOLO_TRY_PROTOCOL(resolve_target_directory(target, descriptor.control_directory));
  const std::string& root = resolved.canonical_path;
  // The state file is read as planning reads it: a link in its place is
  // refused naming the recovery that moves it aside.
  const auto recorded = TOLO_TRY(read_target_state(descriptor, resolved));
  const auto written = TOLO_TRY(recorded_written_paths(descriptor, recorded, root, std::nullopt));
  const auto identity =
      TOLO_TRY_PROTOCOL(digest_directory_tree(resolved, written, target_identity_exclusions(descriptor)));
  print_line(fmt::format("Target   {}", path_text(root)));
  print_line(fmt::format("Identity {}", abbreviate_digest(identity)));

  const auto loaded = TOLO_TRY(read_target_state(descriptor, resolved));
  if (loaded.kind == LoadedProviderState::Kind::absent) {
    print_line(fmt::format("Setup    none applied by {}", descriptor.provider_id));
  } else if (const ProviderState* state = loaded.current_state(); !state) {
    print_line(fmt::format("Setup    recorded in schema {}, which this build does not write", loaded.schema));
    print_line("         reported as found; nothing was migrated");
  } else {
    if (state->setup_stable_id)
      print_line(fmt::format("Setup    {}", *state->setup_stable_id));
    else
      print_line("Setup    none \u2014 the last operation named no setup");
    print_line(fmt::format("Applied  operation {}", state->operation_id));
    if (state->target_identity_digest == identity) {
      print_line("Drift    none");
    } else {
      print_line("Drift    the target has changed since it was applied");
      print_line("         run `diff` to see where, or `reinstall` to put it back");
    }
  }

  const PoolLocation location = locate_backup_pool(resolved);
  TOLO_TRY(refuse_linked_journaled_slot(location));
  if (std::optional<std::string> note = interrupted_change_note(descriptor, location))
    print_line(fmt::format("Pending  {}", *note));
  const auto slots = TOLO_TRY_PROTOCOL(list_completed_slots(descriptor, location.pool.path));
  print_line(fmt::format("Backups  {}", slots.size()));
  return {};
}

}  // namespace tolo
