#pragma once
// The written-fields ledger as the forward engine reads and writes it: one
// JSON object mapping a relative path to the array of the top-level keys the
// provider owns in that file.

#include <optional>
#include <string>
#include <string_view>

#include "forward/records/context_records.hpp"

namespace tolo::forward {

// One JSON object with only white space around it, each member an array of
// strings; a path named twice keeps its last array. None for anything else.
std::optional<OwnedKeys> parse_ledger(std::string_view text);

// Compact, paths in bytewise order.
std::string encode_ledger(const OwnedKeys& ledger);

}  // namespace tolo::forward
