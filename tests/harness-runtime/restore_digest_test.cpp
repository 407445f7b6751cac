// A restore planned over the protocol and one planned by the maintenance
// command measure the same slot the same way: both plans bind the digest the
// restore will produce.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness-runtime/src/wire/plan_operation.hpp"
#include "setup-core/src/apply/maintenance_transaction.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

// 2026-12-31T23:55:00Z, and an expiry after it.
constexpr std::int64_t kNow = 1798761300;
constexpr std::string_view kExpiry = "2027-01-01T00:00:00.000Z";

TEST(RestoreDigest, ProtocolAndMaintenancePlansAgree) {
  test::Scratch scratch;
  const std::string slot = "t/.tolo-setup-system/backups/slot-000000000001";
  scratch.write(slot + "/payload/AGENTS.md", "saved\n");
  scratch.write(slot + "/payload/skills/a/SKILL.md", "skill\n");
  scratch.write(slot + "/slot.json",
                fmt::format(R"({{"backup_ref":"slot-000000000001","operation":"install","operation_id":"op-1",)"
                            R"("previous_written_paths":[],"schema_version":1,"setup_definition_digest":null,)"
                            R"("setup_id":null,"target_identity_digest":"sha256:{}"}})",
                            std::string(64, '3')));
  // The files a restore rewrites, directories left out: AGENTS.md holding
  // "saved\n" and skills/a/SKILL.md holding "skill\n".
  const std::string expected = "sha256:797dbf136c77453c62118091f003314cff99f3b06b72434e56771f739473d24c";

  request::PlanOperation r;
  r.target = scratch.at("t");
  r.operation = Operation::restore;
  r.provider_release_digest = "sha256:" + std::string(64, 'r');
  r.operation_id = "op-2";
  r.expires_at = kExpiry;
  r.backup_ref = "slot-000000000001";
  const auto planned = run_plan_operation(product_descriptor(), r);
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_EQ(planned->find("plan")->find("restore_target_digest")->as_string(), expected);

  const auto maintenance = plan_maintenance_change(
      product_descriptor(), scratch.at("t"),
      MaintenanceChange{Operation::restore, apply_kind::Restore{"slot-000000000001"}, {}}, kNow);
  ASSERT_TRUE(maintenance) << maintenance.error().display();
  EXPECT_EQ(maintenance->plan.find("restore_target_digest")->as_string(), expected);
}

}  // namespace
}  // namespace tolo
