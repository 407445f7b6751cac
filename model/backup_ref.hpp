#pragma once
// Slot names of the backup pool: "slot-" and twelve ASCII digits. A slot's
// name is its directory in the pool and the `backup_ref` of every record that
// points at it; the number in it orders slots, the larger being the newer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

using BackupRef = std::string;

inline constexpr std::size_t kBackupRefLength = 17;

// The largest number twelve digits can carry; no slot is numbered past it.
inline constexpr std::uint64_t kLargestSlotNumber = 999'999'999'999;

// Exactly "slot-" and twelve digits, or integrity_mismatch "{} is not a
// backup reference" with the text in quoted form.
Result<BackupRef> parse_backup_slot_ref(std::string_view text);
bool is_backup_slot_ref(std::string_view text);

// The number of a reference for ordering: the text after "slot-" read as an
// unsigned decimal (one leading "+" accepted); anything else counts as 0.
std::uint64_t backup_slot_number(std::string_view ref);

// "slot-" and `number` zero-padded to twelve digits; none for a number
// beyond kLargestSlotNumber, which would need a thirteenth digit.
std::optional<BackupRef> format_backup_ref(std::uint64_t number);

// Newest first: true when `a` sorts before `b`.
bool backup_slot_order(std::string_view a, std::string_view b);

}  // namespace tolo
