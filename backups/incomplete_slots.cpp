#include "backups/incomplete_slots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "backups/backup_pool.hpp"
#include "backups/slot_record.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

Result<std::vector<std::string>> list_incomplete_slots(std::string_view pool) {
  auto slots = TOLO_TRY(list_slot_directories(pool));
  std::vector<std::string> incomplete;
  for (auto& slot : slots) {
    struct stat st {};
    if (::stat(join_path(slot, kSlotRecordName).c_str(), &st) != 0) incomplete.push_back(std::move(slot));
  }
  std::sort(incomplete.begin(), incomplete.end());
  return incomplete;
}

Result<std::size_t> quarantine_incomplete_captures(std::string_view pool) {
  auto incomplete = TOLO_TRY(list_incomplete_slots(pool));
  if (incomplete.empty()) return std::size_t{0};
  const std::string quarantine = join_path(pool, kQuarantineName);
  if (auto made = create_directory_all(quarantine); !made)
    return fail_errno(ErrorCode::state_unavailable, made.error().value(), "cannot create incomplete capture archive");
  for (const auto& slot : incomplete) {
    auto name = file_name(slot);
    if (!name) return fail(ErrorCode::integrity_mismatch, "a capture slot has no name");
    std::string destination;
    for (std::uint64_t k = 0;; ++k) {
      destination = join_path(quarantine, fmt::format("{}-{}", *name, k));
      struct stat st {};
      if (::lstat(destination.c_str(), &st) != 0) break;  // any entry, a dangling link too, takes the name
    }
    if (std::rename(slot.c_str(), destination.c_str()) != 0)
      return fail_errno(ErrorCode::state_unavailable, errno, "cannot quarantine incomplete capture");
  }
  return incomplete.size();
}

}  // namespace tolo
