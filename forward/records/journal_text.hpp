#pragma once
// The journal as the forward engine publishes and reads it: "journal.json"
// in the control directory, the backup path's Journal record without a
// backup slot, phase "prepared". The engine accepts exactly the form its own
// writer produces.

#include <string_view>

#include "forward/records/change_records.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo::forward {

// The journal an admitted operation publishes: schema 1, phase prepared,
// the admission's identifier, operation, digests and scope, no backup_ref.
Journal expected_journal(const Admission& admission);

// The bytes of a published journal decoded: at most 64 KiB, one JSON value
// (a repeated member keeps its last value), the eight journal members with
// schema 1, and then written again by journal_to_json it must equal the
// parsed value member for member. Anything else is the forward catch-all.
Result<Journal> decode_journal_text(std::string_view bytes);

// Equal in every member; the optional scope and slot both absent or both
// present and equal.
bool journals_equal(const Journal& a, const Journal& b);

}  // namespace tolo::forward
