#include "harness-runtime/src/maintenance/slot_hold_commands.hpp"

#include "backups/pool_location.hpp"
#include "backups/slot_hold.hpp"
#include "harness-runtime/src/maintenance/interrupted_change.hpp"
#include "harness-runtime/src/maintenance/report_text.hpp"
#include "setup-core/src/journal/held_control_files.hpp"
#include "setup-core/src/journal/journaled_slot.hpp"

namespace tolo {

namespace {

// A hold or release stopped by something at the marker that holds nothing
// says so, and how to hold the slot after all.
ProtocolError marker_failure(ProviderError failure, std::string_view pool, const BackupRef& ref,
                             const ResolvedTarget& target) {
  if (auto note = unusable_marker_note(pool, ref, failure, path_text(target.canonical_path)))
    failure.add(std::move(*note));
  return to_protocol_error(std::move(failure));
}

// A change left unfinished, said after the command's own lines.
void print_pending(const HarnessDescriptor& descriptor, const PoolLocation& location, int control_fd,
                   const Result<std::optional<Journal>>& journal) {
  if (std::optional<std::string> note = interrupted_change_note(descriptor, location, control_fd, journal))
    print_line(fmt::format("Not finished: {}", *note));
}

}  // namespace

ProtocolResult<void> hold_backup(const HarnessDescriptor& descriptor, const maintenance::Hold& command) {
  const auto location = TOLO_TRY(locate_backup_pool(descriptor, command.target));
  const std::string& pool = location.pool.path;
  // Held for the command's life: the journal and the markers are read, and
  // the marker written, beneath the directories opened here.
  const HeldControlFiles held_files = TOLO_TRY_PROTOCOL(hold_control_files(location));
  const int control_fd = held_files.control_fd();
  // Read once: what the command says of an unfinished change is what it
  // refused over.
  const auto journal = read_journal_at(control_fd, location.control_directory);
  TOLO_TRY(refuse_linked_journaled_slot(location, journal));
  const int pool_fd = held_files.pool_fd();
  const BackupRef ref = TOLO_TRY(require_backup_ref_argument(descriptor, pool, command.backup, "hold"));
  const std::string reason = command.reason.value_or(std::string(default_hold_reason()));
  auto held = hold_slot_at(descriptor, pool_fd, pool, ref, reason);
  if (!held) return std::unexpected(marker_failure(std::move(held).error(), pool, ref, location.target));
  std::string first;
  if (*held) {
    first = fmt::format("{} is held ({}). Retention will not reclaim it until it is released.", ref, reason);
  } else {
    const auto recorded = TOLO_TRY_PROTOCOL(find_hold_reason_at(descriptor, pool_fd, pool, ref));
    first = fmt::format("{} was already held ({}).", ref, recorded.value_or(std::string(default_hold_reason())));
  }
  print_line(first);
  print_line(fmt::format("  release it with:  release --backup {} --target {}", ref,
                         path_text(location.target.canonical_path)));
  print_pending(descriptor, location, control_fd, journal);
  return {};
}

ProtocolResult<void> release_backup(const HarnessDescriptor& descriptor, const maintenance::Release& command) {
  const auto location = TOLO_TRY(locate_backup_pool(descriptor, command.target));
  const std::string& pool = location.pool.path;
  const HeldControlFiles held_files = TOLO_TRY_PROTOCOL(hold_control_files(location));
  const int control_fd = held_files.control_fd();
  // Read once: what the command says of an unfinished change is what it
  // refused over.
  const auto journal = read_journal_at(control_fd, location.control_directory);
  TOLO_TRY(refuse_linked_journaled_slot(location, journal));
  const BackupRef ref = TOLO_TRY(require_backup_ref_argument(descriptor, pool, command.backup, "release"));
  auto released = release_slot(pool, ref);
  if (!released) return std::unexpected(marker_failure(std::move(released).error(), pool, ref, location.target));
  if (*released)
    print_line(fmt::format("{} is released and will be reclaimed like any other slot.", ref));
  else
    print_line(fmt::format("{} was not held; nothing to release.", ref));
  print_pending(descriptor, location, control_fd, journal);
  return {};
}

}  // namespace tolo
