#include "harness-runtime/src/maintenance/restore_remove_commands.hpp"

#include "forward/store/engine_view.hpp"
#include "harness-runtime/src/maintenance/change_answer.hpp"
#include "harness-runtime/src/maintenance/report_text.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/maintenance_transaction.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

namespace {

// What takes the provider's keys out of a file left unproven: a restore of
// the slot that holds it as it was before the provider wrote into it, as
// the change found it in the pool it held.
std::function<std::string(const std::string&)> restore_road(const LeftInPlaceSlots& left) {
  return [&left](const std::string& path) -> std::string {
    const auto ref = left.slots.find(path);
    if (ref == left.slots.end()) return "";
    return fmt::format("restore --target {} --backup {}, the most recent backup taken before this provider wrote "
                       "into it, puts back what it held then",
                       lossy_utf8(left.canonical_target), ref->second);
  };
}

}  // namespace

ProtocolResult<void> restore_target(const HarnessDescriptor& descriptor, const maintenance::Restore& command) {
  MaintenanceChange change{Operation::restore, apply_kind::Restore{command.backup}, {}};
  LeftInPlaceSlots left;
  const json::Value answer = TOLO_TRY(plan_and_apply_maintenance_change(
      descriptor, command.target, std::move(change), forward::engine_view(descriptor), &left));
  if (command.backup)
    print_line(fmt::format("Restored {} into {}.", *command.backup, command.target));
  else
    print_line(fmt::format("Restored the most recent backup into {}.", command.target));
  print_line(fmt::format("  state before this restore captured as {}", format_recorded_backup_ref(answer)));
  print_left_in_place(answer, restore_road(left));
  return {};
}

ProtocolResult<void> remove_setup(const HarnessDescriptor& descriptor, const maintenance::Remove& command) {
  const ResolvedTarget resolved =
      TOLO_TRY_PROTOCOL(resolve_target_directory(command.target, descriptor.control_directory));
  const LoadedProviderState loaded =
      TOLO_TRY_PROTOCOL(read_provider_state(descriptor, resolved.canonical_path));
  if (!loaded.current_state()) {
    // An install recovery set aside unfinished may have written into files
    // that no record names: what stands there is said, with the road out.
    TOLO_TRY(forward::refuse_under_set_aside_operation(descriptor, resolved));
    print_line(fmt::format("Nothing to remove: {} has applied no setup at {}, and none of what it declares is here.",
                           descriptor.provider_id, command.target));
    return {};
  }
  MaintenanceChange change{Operation::remove, apply_kind::Remove{}, {}};
  LeftInPlaceSlots left;
  const json::Value answer = TOLO_TRY(plan_and_apply_maintenance_change(
      descriptor, command.target, std::move(change), forward::engine_view(descriptor), &left));
  print_line(fmt::format("Removed the files {} recorded writing from {}.", descriptor.provider_id, command.target));
  print_line("  only the files this provider recorded writing go; anything else under the same root is left alone");
  print_left_in_place(answer, restore_road(left));
  print_line(fmt::format("  previous state captured as {}", format_recorded_backup_ref(answer)));
  print_line(fmt::format("  restore it with:  restore --target {}", command.target));
  return {};
}

}  // namespace tolo
