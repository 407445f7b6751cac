#pragma once
// Incomplete captures: slot directories without a record, left by a capture
// that stopped before its end. They may hold part of a target's content, so
// they are never deleted: recovery moves them into the pool's quarantine
// directory "incomplete", where they no longer block planning or applying.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kQuarantineName = "incomplete";

// The slot directories whose "slot.json" cannot be found (following links:
// absent, a dangling link, any failure of the query), sorted by path, which
// is oldest slot first.
Result<std::vector<std::string>> list_incomplete_slots(std::string_view pool);

// Moves every incomplete slot, oldest first, to "incomplete/{slot}-{k}" with
// the smallest k from 0 not yet taken there, and gives how many moved. With
// none, nothing is created. state_unavailable "cannot create incomplete
// capture archive" or "cannot quarantine incomplete capture"; slots moved
// before a failure stay moved.
Result<std::size_t> quarantine_incomplete_captures(std::string_view pool);

}  // namespace tolo
