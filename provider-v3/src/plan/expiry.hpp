#pragma once
// Plan expiry: the one timestamp shape plans carry, "YYYY-MM-DDTHH:MM:SS.mmmZ"
// in UTC, and the check that an approved plan has not outlived it. Instants
// are compared in whole seconds of the realtime clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Seconds since 1970-01-01T00:00:00Z of a text of exactly the 24-byte shape,
// or none. Every field must be ASCII digits in range and the day must exist
// in its month (Gregorian leap years); a second of 60 is accepted and counts
// as 60. The milliseconds are checked but dropped.
std::optional<std::int64_t> parse_expiry_timestamp(std::string_view text);

// The civil date of a count of days since 1970-01-01, and back.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// Whole seconds of the realtime clock since 1970; a clock before 1970 gives
// a negative count.
std::int64_t realtime_seconds();

// The plan's expires_at read, shape-checked and compared with `now` (whole
// seconds): valid through the whole second it names. Refusals, all stale but
// the missing member: "the plan's expiry {} is not the exact shape
// YYYY-MM-DDTHH:MM:SS.mmmZ, so no authorization could be read from it; no
// effect was made" and "this plan expired before it was applied; no effect
// was made"; a clock before 1970 counts as expired.
ProtocolResult<void> check_plan_expiry_at(const json::Value& plan, std::int64_t now);
// The same against the realtime clock.
ProtocolResult<void> check_plan_expiry(const json::Value& plan);

}  // namespace tolo
