#include "backups/incomplete_slots.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>

#include "backups/backup_pool.hpp"
#include "backups/slot_record.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

enum class SlotState { completed, incomplete, linked };

SlotState slot_state(const std::string& slot) {
  auto fd = open_link_free(slot, O_PATH | O_DIRECTORY);
  if (!fd) return fd.error().value() == ELOOP ? SlotState::linked : SlotState::incomplete;
  struct stat st {};
  const std::string record(kSlotRecordName);
  return ::fstatat(fd->get(), record.c_str(), &st, 0) == 0 ? SlotState::completed : SlotState::incomplete;
}

// Moves each of `slots` (oldest first) into the quarantine beneath `pool`,
// each entry itself, never what a link at its name points at.
Result<std::vector<SetAsideSlot>> move_aside(std::string_view pool, std::vector<SetAsideSlot> slots) {
  if (slots.empty()) return slots;
  auto pool_fd = open_link_free(pool, O_RDONLY | O_DIRECTORY);
  if (!pool_fd) {
    if (pool_fd.error().value() == ELOOP) return fail(storage_link_error(pool));
    return fail_errno(ErrorCode::state_unavailable, pool_fd.error().value(), "cannot quarantine incomplete capture");
  }
  const std::string quarantine = join_path(pool, kQuarantineName);
  auto quarantine_fd = create_directories_link_free(quarantine);
  if (!quarantine_fd) {
    if (quarantine_fd.error().value() == ELOOP) return fail(storage_link_error(quarantine));
    return fail_errno(ErrorCode::state_unavailable, quarantine_fd.error().value(),
                      "cannot create incomplete capture archive");
  }
  for (auto& slot : slots) {
    std::string destination;
    for (std::uint64_t k = 0;; ++k) {
      destination = fmt::format("{}-{}", slot.name, k);
      struct stat st {};
      // Any entry, a dangling link too, takes the name.
      if (::fstatat(quarantine_fd->get(), destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    }
    if (::renameat2(pool_fd->get(), slot.name.c_str(), quarantine_fd->get(), destination.c_str(), RENAME_NOREPLACE) != 0)
      return fail_errno(ErrorCode::state_unavailable, errno, "cannot quarantine incomplete capture");
    slot.moved_to = join_path(quarantine, destination);
  }
  return slots;
}

Result<SetAsideSlot> named(const std::string& slot) {
  auto name = file_name(slot);
  if (!name) return fail(ErrorCode::integrity_mismatch, "a capture slot has no name");
  return SetAsideSlot{std::string(*name), "", std::nullopt};
}

}  // namespace

Result<std::vector<std::string>> list_incomplete_slots(std::string_view pool) {
  auto slots = TOLO_TRY(list_slot_directories(pool));
  std::vector<std::string> incomplete;
  for (auto& slot : slots)
    if (slot_state(slot) == SlotState::incomplete) incomplete.push_back(std::move(slot));
  std::sort(incomplete.begin(), incomplete.end());
  return incomplete;
}

Result<std::size_t> quarantine_incomplete_captures(std::string_view pool) {
  std::vector<SetAsideSlot> slots;
  for (const auto& slot : TOLO_TRY(list_incomplete_slots(pool))) slots.push_back(TOLO_TRY(named(slot)));
  return TOLO_TRY(move_aside(pool, std::move(slots))).size();
}

Result<std::vector<SetAsideSlot>> set_aside_unusable_slots(const HarnessDescriptor& descriptor, std::string_view pool) {
  auto paths = TOLO_TRY(list_slot_directories(pool));
  std::sort(paths.begin(), paths.end());
  std::vector<SetAsideSlot> slots;
  for (const auto& slot : paths) {
    SetAsideSlot entry = TOLO_TRY(named(slot));
    const SlotState state = slot_state(slot);
    if (state == SlotState::completed) {
      auto record = read_slot_record(descriptor, slot);
      if (record) continue;
      entry.unreadable = record.error().message;
    } else if (state == SlotState::linked) {
      entry.unreadable = storage_link_error(slot).message;
    }
    slots.push_back(std::move(entry));
  }
  return move_aside(pool, std::move(slots));
}

}  // namespace tolo
