#pragma once
// The completed slots of a pool: every slot directory that holds a record.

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

// "run recover-operation --target {target} --json to move the slot aside":
// what follows the refusal of a slot whose record cannot be read, on the
// target at `target_root`, whose recovery moves it aside with everything in
// it.
std::string slot_set_aside_note(std::string_view target_root);

}  // namespace tolo
