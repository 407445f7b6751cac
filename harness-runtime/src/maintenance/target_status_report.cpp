#include "harness-runtime/src/maintenance/target_status_report.hpp"

#include "backups/backup_pool.hpp"
#include "backups/completed_slots.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "forward/changes/change_set.hpp"
#include "forward/executor/unambiguous_ownership.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/target_writes/structured_contributions.hpp"
#include "harness-runtime/src/maintenance/interrupted_change.hpp"
#include "harness-runtime/src/maintenance/recorded_setup_road.hpp"
#include "harness-runtime/src/maintenance/report_text.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/identity_exclusions.hpp"
#include "setup-core/src/apply/target_observation.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/fs/held_root.hpp"

namespace tolo {

namespace {

// The files the written-fields record enters as unproven, with the road
// that takes the provider's keys out of each: the restore of the backup
// that holds it from before the provider wrote into it, or, for those no
// backup holds, the forward install planned again and the forward remove.
// A record that cannot be read is named by the commands that act on it.
void print_unproven_files(const HarnessDescriptor& descriptor, const PoolLocation& location,
                          const ProviderState* state) {
  const std::string& root = location.target.canonical_path;
  auto record = read_written_fields(descriptor, root);
  if (!record) return;
  std::vector<std::string> without_slot;
  for (const std::string& path : unproven_paths(*record)) {
    if (auto slot = slot_before_provider_wrote(descriptor, location.pool.path, path))
      print_line(fmt::format("Unproven {}: nothing proves what this provider owns in it; restore --target {} --backup "
                             "{}, the most recent backup taken before this provider wrote into it, puts back what it "
                             "held then",
                             lossy_utf8(path), lossy_utf8(root), *slot));
    else
      without_slot.push_back(path);
  }
  if (without_slot.empty() || !forward_road_applies(state)) return;
  auto road = unproven_host_road(descriptor, lossy_utf8(root), without_slot.size(), state);
  if (!road) return;
  std::string paths;
  for (std::size_t i = 0; i < without_slot.size(); ++i)
    paths += (i == 0 ? "" : i + 1 == without_slot.size() ? " and " : ", ") + lossy_utf8(without_slot[i]);
  const bool one = without_slot.size() == 1;
  print_line(fmt::format("Unproven {}: nothing proves what this provider owns in {}, and no backup holds {} from "
                         "before this provider wrote into {}; {}",
                         paths, one ? "it" : "them", one ? "it" : "them", one ? "it" : "them", *road));
}

}  // namespace

ProtocolResult<void> report_target_status(const HarnessDescriptor& descriptor, std::string_view target) {
  const auto resolved = TOLO_TRY_PROTOCOL(resolve_target_directory(target, descriptor.control_directory));
  const std::string& root = resolved.canonical_path;
  // Held from its resolution to the report: every look beneath it starts
  // from the descriptor held, never from its path again.
  const auto held_root = hold_target_root(resolved);
  // The state file is read as planning reads it: a link in its place is
  // refused naming the recovery that moves it aside.
  ProviderRecords records(descriptor, root);
  const auto recorded = TOLO_TRY(read_target_state(descriptor, resolved, records));
  const auto written = TOLO_TRY(recorded_written_paths(descriptor, recorded, root, std::nullopt));
  const auto identity =
      TOLO_TRY_PROTOCOL(digest_directory_tree(resolved, written, target_identity_exclusions(descriptor)));
  print_line(fmt::format("Target   {}", path_text(root)));
  print_line(fmt::format("Identity {}", abbreviate_digest(identity)));

  const LoadedProviderState& loaded = recorded;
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
      const RecordedSetupRoad road = TOLO_TRY(recorded_setup_road(descriptor, root, *state));
      switch (road.kind) {
        case RecordedSetupRoad::Kind::reinstall:
          print_line("         run `diff` to see where, or `reinstall` to put it back");
          break;
        case RecordedSetupRoad::Kind::bundle:
          print_line(fmt::format("         run `diff` to see where, or the replace of its bundle to put it back: {}",
                                 road.commands));
          break;
        case RecordedSetupRoad::Kind::none:
          print_line("         run `diff` to see where; the recorded state names no setup, so there is nothing to "
                     "re-apply");
          break;
        case RecordedSetupRoad::Kind::removed_then_bundle:
          print_line(fmt::format("         run `diff` to see where, or `remove` and then the forward install of its "
                                 "bundle to put it back: {}",
                                 road.commands));
          break;
        case RecordedSetupRoad::Kind::unshipped:
          print_line(fmt::format("         run `diff` to see where; the recorded setup {} is not in the setup "
                                 "catalog, so nothing re-applies it",
                                 quoted(*state->setup_stable_id)));
          break;
      }
    }
  }

  const PoolLocation location = locate_backup_pool(resolved);
  const HeldControlFiles held = TOLO_TRY_PROTOCOL(hold_control_files(location));
  const int control_fd = held.control_fd();
  // Read once: what the command says of an unfinished change is what it
  // refused over.
  const auto journal = read_journal_at(control_fd, location.control_directory);
  TOLO_TRY(refuse_linked_journaled_slot(location, journal));
  if (std::optional<std::string> note = interrupted_change_note(descriptor, location, control_fd, journal))
    print_line(fmt::format("Pending  {}", *note));
  print_unproven_files(descriptor, location, loaded.current_state());
  // The state lost beside a record of no keys, nothing proving what it
  // named; records that cannot be read are named by the commands that act
  // on them.
  if (auto unproven = forward::whole_files_unproven(descriptor, loaded, resolved); unproven && *unproven)
    if (auto note = forward::whole_files_unproven_note(descriptor, lossy_utf8(root)))
      print_line(fmt::format("Unproven files any forward install wrote whole here stand as they are: {}", *note));
  const auto slots = TOLO_TRY_PROTOCOL(list_completed_slots(descriptor, location.pool.path));
  print_line(fmt::format("Backups  {}", slots.size()));
  return {};
}

}  // namespace tolo
