#include "backups/completed_slots.hpp"

#include <algorithm>

#include "backups/backup_pool.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// The failure of the slot record at `slot` that cannot be read, with the
// way to move that slot aside.
ProviderError unreadable_slot_error(ProviderError error, std::string_view pool) {
  // One damaged slot would otherwise stop every listing for good; recovery
  // moves it aside, keeping what it holds. The pool is "backups" in the
  // target's control directory.
  const std::string target = parent_path(parent_path(pool).value_or("")).value_or("");
  error.set_way_out(Clause{slot_set_aside_note(target)});
  return error;
}

// The records of `slots`, read beneath the pool held open at `pool_fd`, or
// by path when -1.
Result<std::vector<SlotRecord>> completed_among(const HarnessDescriptor& descriptor, int pool_fd,
                                                std::string_view pool, const std::vector<std::string>& slots) {
  std::vector<SlotRecord> records;
  for (const auto& slot : slots) {
    auto record = read_slot_record_at(descriptor, pool_fd, pool, slot);
    if (!record) return fail(unreadable_slot_error(std::move(record).error(), pool));
    if (*record) records.push_back(std::move(**record));
  }
  std::stable_sort(records.begin(), records.end(), [](const SlotRecord& a, const SlotRecord& b) {
    return backup_slot_order(a.backup_ref, b.backup_ref);
  });
  return records;
}

}  // namespace

Result<std::vector<SlotRecord>> list_completed_slots(const HarnessDescriptor& descriptor, std::string_view pool) {
  return completed_among(descriptor, -1, pool, TOLO_TRY(list_slot_directories(pool)));
}

Result<std::vector<SlotRecord>> list_completed_slots_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                        std::string_view pool) {
  return completed_among(descriptor, pool_fd, pool, TOLO_TRY(list_slot_directories_at(pool_fd, pool)));
}

Result<std::vector<BackupRef>> list_completed_slot_refs(const HarnessDescriptor& descriptor, std::string_view pool,
                                                        const std::optional<BackupRef>& written) {
  std::vector<BackupRef> refs;
  for (const auto& slot : TOLO_TRY(list_slot_directories(pool))) {
    if (written && file_name(slot) == std::string_view(*written)) {
      refs.push_back(*written);
      continue;
    }
    auto record = read_slot_record_at(descriptor, -1, pool, slot);
    if (!record) return fail(unreadable_slot_error(std::move(record).error(), pool));
    if (*record) refs.push_back(std::move((*record)->backup_ref));
  }
  std::stable_sort(refs.begin(), refs.end(), backup_slot_order);
  return refs;
}

std::string slot_set_aside_note(std::string_view target_root) {
  return fmt::format("run recover-operation --target {} --json to move the slot aside", lossy_utf8(target_root));
}

}  // namespace tolo
