/*
 * Covers how long a plan stays valid and what it tells its reader. Timestamps are parsed to whole
 * seconds, and those seconds are compared with a clock passed in by the test, which keeps the
 * results independent of the real time. The remaining tests go the other way, from a clock to
 * expiry text and an operation id, and from a kind of apply to the lines describing its effects.
 */
#include <gtest/gtest.h>

#include "provider-v3/support/plan_fixture.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "provider-v3/src/plan/maintenance_plan.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

TEST(ExpiryTimestamp, ExactShapeAndCalendar) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Expected values computed apart (Python: calendar.timegm).
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2026-01-05T12:34:56.789Z", 1767616496},
      {"2028-02-29T23:59:60.999Z", 1835481600},  // leap day, and a second of 60
      {"1969-12-31T23:59:59.000Z", -1},
      {"0000-03-01T00:00:00.000Z", -62162035200},
      {"9999-12-31T23:59:59.999Z", 253402300799},
      {"2000-02-29T00:00:00.000Z", 951782400},   // divisible by 400
      {"2026-02-29T00:00:00.000Z", std::nullopt},
      {"1900-02-29T00:00:00.000Z", std::nullopt},  // divisible by 100
      {"2026-04-31T00:00:00.000Z", std::nullopt},
      {"2026-1-05T00:00:00.000Z", std::nullopt},    // 23 bytes
      {"+026-01-05T00:00:00.000Z", std::nullopt},
      {"2026-01-05T00:00:00Z", std::nullopt},       // no milliseconds
      {"2026-01-05 00:00:00.000Z", std::nullopt},
      {"2026-01-05T00:00:00.000z", std::nullopt},
      {"2026-13-05T00:00:00.000Z", std::nullopt},
      {"2026-00-05T00:00:00.000Z", std::nullopt},
      {"2026-01-00T00:00:00.000Z", std::nullopt},
      {"2026-01-05T24:00:00.000Z", std::nullopt},
      {"2026-01-05T00:60:00.000Z", std::nullopt},
      {"2026-01-05T00:00:61.000Z", std::nullopt},
      {"2026-01-05T00:00:00.0a0Z", std::nullopt},
      {"2026-01-05T00:00:00.000Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_expiry_timestamp(c.text), c.seconds) << c.text;
}

// Takes a JSON value instead of a string so that a test can also supply the wrong type, as the
// number 5 below.
json::Value plan_expiring(json::Value expires_at) {
  json::Object plan;
  plan.push("expires_at", std::move(expires_at));
  return plan;
}

TEST(PlanExpiry, ValidThroughTheWholeNamedSecond) {
  // This text is second 1767616496. A clock at that second is still in time and one second later
  // is stale, so the comparison must be clock > expiry, not >=.
  const json::Value plan = plan_expiring("2026-01-05T12:34:56.000Z");
  constexpr std::int64_t expiry = 1767616496;
  EXPECT_TRUE(check_plan_expiry_at(plan, expiry));
  EXPECT_TRUE(check_plan_expiry_at(plan, expiry - 1));
  auto late = check_plan_expiry_at(plan, expiry + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason, ReasonCode::stale);
  EXPECT_EQ(late.error().message, "this plan expired before it was applied; no effect was made");
  // A clock before 1970 counts as expired, even for an expiry before 1970.
  EXPECT_FALSE(check_plan_expiry_at(plan_expiring("1969-01-01T00:00:00.000Z"), -100000));

  // A string of the wrong shape is stale, whereas a value that is not a string, below, counts as a
  // missing field and gives provider_unavailable. The newline is escaped in the message, which
  // therefore stays on one line.
  auto shape = check_plan_expiry_at(plan_expiring("2026-01-05\n"), 0);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().reason, ReasonCode::stale);
  EXPECT_EQ(shape.error().message,
            "the plan's expiry \"2026-01-05\\n\" is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no "
            "authorization could be read from it; no effect was made");
  auto missing = check_plan_expiry_at(plan_expiring(5), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, ReasonCode::provider_unavailable);
  EXPECT_EQ(missing.error().message, "the plan artifact has no expires_at");
}

TEST(MaintenancePlan, ExpiryTextAndOperationId) {
  // The argument is the current clock, and the expiry lies 600 seconds after it: 23:55:00 becomes
  // 00:05:00 the next day, here crossing into a new year and below into a leap day.
  EXPECT_EQ(plan_expiry_text(1798761300), "2027-01-01T00:05:00.000Z");  // clock 2026-12-31T23:55:00Z
  EXPECT_EQ(plan_expiry_text(1835394930), "2028-02-29T00:05:30.000Z");  // clock 2028-02-28T23:55:30Z
  // A negative clock yields the epoch itself, with no ten minutes added; -5 + 600 would have read
  // 00:09:55.
  EXPECT_EQ(plan_expiry_text(-5), "1970-01-01T00:00:00.000Z");
  EXPECT_TRUE(parse_expiry_timestamp(plan_expiry_text(1798761300)));

  const auto& d = product_descriptor();
  // sha256("tolo-setup-system:sha256:aaa…a:1700000000"), first 24 hex digits, computed apart.
  EXPECT_EQ(derive_operation_id(d, test::kDigestA, 1700000000), "operation_0c13a53f40cbd701ce598a90");
  // Negative times are treated as 0, while a difference of one second between valid times changes
  // the id.
  EXPECT_EQ(derive_operation_id(d, test::kDigestA, -1), derive_operation_id(d, test::kDigestA, 0));
  EXPECT_NE(derive_operation_id(d, test::kDigestA, 1700000001), derive_operation_id(d, test::kDigestA, 1700000000));
  // Without a time argument only the length is checked: 10 characters of operation_ plus 24 hex
  // digits.
  EXPECT_EQ(derive_operation_id(d, test::kDigestA).size(), 34u);
}

TEST(MaintenancePlan, EffectLinesPerKind) {
  const auto& d = product_descriptor();
  const std::string capture = "capture the current target into a new backup slot";
  const std::string remove =
      "only the files this provider recorded writing go; anything else under the same root is left alone";
  CheckedBundle two;
  // Only the number of entries reaches the effect text, so the contents stay default.
  two.files = {{"a", {}}, {"b", {}}};
  struct Case {
    ApplyKind kind;
    std::optional<std::string_view> display;
    std::vector<std::string> lines;
  };
  // Lines are compared in order, and capture comes first for each kind, before anything that
  // changes the target. A display name, when given, replaces the payload's own: starter becomes
  // 01JSETUP.
  const std::vector<Case> cases = {
      {apply_kind::Backup{}, {}, {capture}},
      {apply_kind::Restore{}, {}, {capture, "restore the target from the most recent backup"}},
      {apply_kind::Restore{"slot-000000000007"}, {}, {capture, "restore the target from slot-000000000007"}},
      {apply_kind::Remove{}, {}, {capture, remove}},
      {apply_kind::Reset{}, {},
       {capture,
        "these entries go whole, not file by file: AGENTS.md, SYSTEM.md, APPEND_SYSTEM.md, settings.json, skills, "
        "extensions, prompts, themes"}},
      {apply_kind::RemoveWithEndStates{two}, {},
       {capture, remove, "leave 2 declared files behind at the bytes the bundle carries"}},
      {apply_kind::SetupPayload{nullptr, "starter"}, {}, {capture, remove, "write setup starter into them"}},
      {apply_kind::SetupPayload{nullptr, "starter"}, "01JSETUP", {capture, remove, "write setup 01JSETUP into them"}},
      {apply_kind::Adopt{"/t/OLVENT-TOLO-SETUP.json"}, {},
       {capture, "record the setup the old stamp names as the setup this target holds, without writing one file of it",
        "move /t/OLVENT-TOLO-SETUP.json into .tolo-setup-system/adopted, where the old program no longer sees it"}},
      {apply_kind::Bundle{two}, {}, {capture, "write the 2 files the bundle declares"}},
      {apply_kind::PatchInstructionRegion{{"AGENTS.md", "", "", false}}, {},
       {capture, "patch instruction region at AGENTS.md"}},
      {apply_kind::DetachInstructionRegion{{"AGENTS.md", "", "", false}}, {},
       {capture, "detach instruction region at AGENTS.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_plan_effects(d, c.kind, c.display), c.lines) << c.kind.index();
  EXPECT_EQ(restore_effect_required_error().message, "a restore effect is required to plan a restore");
}

}  // namespace
}  // namespace tolo
