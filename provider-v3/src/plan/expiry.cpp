/*
 * Decides whether a plan may still be applied, by turning its expires_at text into whole seconds
 * since 1970 and comparing that with a given time. The text is parsed by position, its fields are
 * range checked, and days_from_civil turns the date into a day number; civil_from_days is the
 * inverse. The calendar work is done in integers, with no time zone or locale involved.
 */
#include "provider-v3/src/plan/expiry.hpp"

#include <time.h>

#include "platform/unicode.hpp"
#include "provider-v3/src/plan/plan_member.hpp"

namespace tolo {
namespace {

// `count` ASCII digits at `at`, or none.
std::optional<unsigned> parse_fixed_digits(std::string_view text, std::size_t at, std::size_t count) {
  // There is no bounds check, so the caller must know that `at + count` lies within the text. Two
  // to four digits are read here, which cannot overflow the value.
  unsigned value = 0;
  for (std::size_t k = at; k < at + count; ++k) {
    const char c = text[k];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// An invalid month falls into the default and gets 31, so the month has to be range checked before
// this is called.
unsigned days_in_month(std::int64_t year, unsigned month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap_year(year) ? 29 : 28;
    default: return 31;
  }
}

}  // namespace

// Era arithmetic: eras of 400 years (146097 days) counted from 0000-03-01,
// so that the leap day falls at the end of each counted year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February belong to the year that began the previous March. For 1970-01-01 the year
  // becomes 1969, era 4, year of era 369 and day of year 306, so the day of era is 135080; 4 *
  // 146097 + 135080 - 719468 gives 0.
  year -= month <= 2 ? 1 : 0;
  // Integer division rounds toward zero, so negative years are shifted by 399 first: year -1 gives
  // era -1 and year of era 399, which keeps the latter within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // The corrections take out the leap days before dividing by 365. For day 0 the day of era is
  // 135080, and (135080 - 92 + 3 - 0) / 365 gives 369.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0. Day of year 306 gives 10, which becomes month 1, and the January
  // or February test below then adds back the year: 369 + 1600 + 1 is 1970.
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::optional<std::int64_t> parse_expiry_timestamp(std::string_view text) {
  // The exact length must be checked first, because the fixed positions below are read without
  // further bounds checks.
  if (text.size() != 24) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
      text[23] != 'Z')
    return std::nullopt;
  const auto year = parse_fixed_digits(text, 0, 4);
  const auto month = parse_fixed_digits(text, 5, 2);
  const auto day = parse_fixed_digits(text, 8, 2);
  const auto hour = parse_fixed_digits(text, 11, 2);
  const auto minute = parse_fixed_digits(text, 14, 2);
  const auto second = parse_fixed_digits(text, 17, 2);
  const auto millis = parse_fixed_digits(text, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  // Second 60 is let through for a leap second and counts the same as second 0 of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Relies on the month range checked above. 1900-02-29 is refused, as 1900 is divisible by 100
  // but not by 400, while 2000-02-29 passes.
  if (*day > days_in_month(*year, *month)) return std::nullopt;
  // The milliseconds must be digits but are dropped: 1970-01-02T00:00:01.500Z gives 86401.
  return days_from_civil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 +
         std::int64_t{*second};
}

std::int64_t realtime_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds toward the past, so a clock just before 1970 stays before it.
  return static_cast<std::int64_t>(now.tv_sec);
}

ProtocolResult<void> check_plan_expiry_at(const json::Value& plan, std::int64_t now) {
  const std::string expires_at = TOLO_TRY(require_plan_string(plan, "expires_at"));
  const auto expiry = parse_expiry_timestamp(expires_at);
  if (!expiry)
    return refuse(ReasonCode::stale,
                  "the plan's expiry {} is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no authorization could "
                  "be read from it; no effect was made",
                  quoted(expires_at));
  // The expiry second itself is still accepted, and refusal starts one second later. A negative
  // time is refused whatever the expiry says, so a clock set before 1970 cannot keep a plan alive.
  if (now < 0 || now > *expiry)
    return refuse(ReasonCode::stale, "this plan expired before it was applied; no effect was made");
  return {};
}

ProtocolResult<void> check_plan_expiry(const json::Value& plan) { return check_plan_expiry_at(plan, realtime_seconds()); }

}  // namespace tolo
