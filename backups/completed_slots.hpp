#pragma once
// The completed slots of a pool: every slot directory that holds a record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backups/slot_record.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The record of every completed slot, newest first (stable for equal
// numbers). Slots without "slot.json" are passed over; one unreadable or
// invalid record fails the whole listing with that record's error, its
// way out slot_set_aside_note of the pool's target.
Result<std::vector<SlotRecord>> list_completed_slots(const HarnessDescriptor& descriptor, std::string_view pool);
// The same beneath the pool the caller holds open at `pool_fd`.
Result<std::vector<SlotRecord>> list_completed_slots_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                        std::string_view pool);

// The names of the completed slots, in the same order, every record read
// and judged as list_completed_slots does but that of `written`, whose
// record this command has just written and holds.
Result<std::vector<BackupRef>> list_completed_slot_refs(const HarnessDescriptor& descriptor, std::string_view pool,
                                                        const std::optional<BackupRef>& written);

// "run recover-operation --target {target} --json to move the slot aside":
// what follows the refusal of a slot whose record cannot be read, on the
// target at `target_root`, whose recovery moves it aside with everything in
// it.
std::string slot_set_aside_note(std::string_view target_root);

}  // namespace tolo
