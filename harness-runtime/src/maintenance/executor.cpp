/*
 * Routes one parsed maintenance command to the function that carries it out, choosing by the type
 * held in the command variant. Success is passed back as it came, while an error goes through one
 * shared ending, so the handlers need not each say how to go on after a failed system call.
 */
#include "harness-runtime/src/maintenance/executor.hpp"

#include <array>

#include "harness-runtime/src/maintenance/adopt_command.hpp"
#include "harness-runtime/src/maintenance/backups_report.hpp"
#include "harness-runtime/src/maintenance/catalog_report.hpp"
#include "harness-runtime/src/maintenance/catalog_setup_commands.hpp"
#include "harness-runtime/src/maintenance/failed_call_way_out.hpp"
#include "harness-runtime/src/maintenance/restore_remove_commands.hpp"
#include "harness-runtime/src/maintenance/rollback_command.hpp"
#include "harness-runtime/src/maintenance/slot_hold_commands.hpp"
#include "harness-runtime/src/maintenance/software_report.hpp"
#include "harness-runtime/src/maintenance/target_diff_report.hpp"
#include "harness-runtime/src/maintenance/target_status_report.hpp"
#include "harness-runtime/src/wire/not_carried.hpp"

namespace tolo {

namespace {

// The command words in the order of the command variant.
constexpr std::array<std::string_view, std::variant_size_v<MaintenanceCommand>> kWords = {
    "list",      "status", "install", "hold",    "release", "software", "rollback",
    "reinstall", "select", "backups", "restore", "adopt",   "remove",   "diff"};

// Inherits the call operators of the lambdas and brings them into one overload set, so std::visit
// picks a handler by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

ProtocolResult<void> run_maintenance_command(const HarnessDescriptor& descriptor, const MaintenanceCommand& command) {
  // For a type with its own handler the exact non-template lambda wins over the generic one at the
  // end. An alternative added without a handler still compiles and lands in that generic one,
  // which looks up its word by variant index (index 2 gives "install"), so kWords must follow the
  // variant's order. Its return type is spelled out because std::visit needs the same type from
  // all handlers and a bare std::unexpected is another type.
  auto done = std::visit(
      Overloaded{
          [&](const maintenance::List&) { return report_setup_catalog(descriptor); },
          [&](const maintenance::Status& c) { return report_target_status(descriptor, c.target); },
          [&](const maintenance::Diff& c) { return report_target_diff(descriptor, c.target); },
          [&](const maintenance::Backups& c) { return report_backups(descriptor, c.target); },
          [&](const maintenance::Hold& c) { return hold_backup(descriptor, c); },
          [&](const maintenance::Release& c) { return release_backup(descriptor, c); },
          [&](const maintenance::Install& c) { return install_setup(descriptor, c); },
          [&](const maintenance::Select& c) { return select_setup(descriptor, c); },
          [&](const maintenance::Reinstall& c) { return reinstall_setup(descriptor, c); },
          [&](const maintenance::Restore& c) { return restore_target(descriptor, c); },
          [&](const maintenance::Remove& c) { return remove_setup(descriptor, c); },
          [&](const maintenance::Adopt& c) { return adopt_target(descriptor, c); },
          [&](const maintenance::Software& c) { return report_installed_software(descriptor, c.prefix); },
          [&](const maintenance::Rollback& c) { return roll_back_software(descriptor, c.prefix, c.to); },
          [&](const auto&) -> ProtocolResult<void> { return std::unexpected(not_carried(kWords[command.index()])); },
      },
      command);
  // Whichever step refused naming a failed call without the way past it,
  // the answer gives it here.
  if (!done) {
    // Errors that already carry a way out come back unchanged from this call, so the clause
    // reinstall_setup prepares for a bundle's setup is not replaced by the general advice. The
    // error is moved out of `done`, which is not read again on this path.
    ProtocolError error = with_way_past_failed_call(std::move(done).error());
    follow_with_command(error, "run the same command again");
    return std::unexpected(std::move(error));
  }
  return done;
}

}  // namespace tolo
