#pragma once
// The completed slots of a pool: every slot directory that holds a record.

#include <string_view>
#include <vector>

#include "backups/slot_record.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The record of every completed slot, newest first (stable for equal
// numbers). Slots without "slot.json" are passed over; one unreadable or
// invalid record fails the whole listing with that record's error, its
// message ending "; run recover-operation to move the slot aside".
Result<std::vector<SlotRecord>> list_completed_slots(const HarnessDescriptor& descriptor, std::string_view pool);

}  // namespace tolo
