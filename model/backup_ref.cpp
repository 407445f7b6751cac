/*
 * Turns backup slot names into numbers and back. Parsing accepts just the exact form, while
 * ordering reads numbers more loosely and never fails: text it cannot read counts as 0 and so
 * sorts behind every slot with a higher number.
 */
#include "model/backup_ref.hpp"

#include <algorithm>

#include "platform/unicode.hpp"

namespace tolo {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool is_backup_slot_ref(std::string_view text) {
  // The length test comes first, so begin() + 5 is in range.
  return text.size() == kBackupRefLength && text.starts_with("slot-") &&
         std::all_of(text.begin() + 5, text.end(), is_digit);
}

Result<BackupRef> parse_backup_slot_ref(std::string_view text) {
  if (!is_backup_slot_ref(text)) return fail(ErrorCode::integrity_mismatch, "{} is not a backup reference", quoted(text));
  return BackupRef(text);
}

std::uint64_t backup_slot_number(std::string_view ref) {
  if (!ref.starts_with("slot-")) return 0;
  std::string_view digits = ref.substr(5);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n * 10 + d cannot wrap; a number past 64 bits counts as 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

std::optional<BackupRef> format_backup_ref(std::uint64_t number) {
  if (number > kLargestSlotNumber) return std::nullopt;
  return fmt::format("slot-{:012}", number);
}

// Equal numbers give false both ways, as a sort's comparison must.
bool backup_slot_order(std::string_view a, std::string_view b) { return backup_slot_number(a) > backup_slot_number(b); }

}  // namespace tolo
