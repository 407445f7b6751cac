// The plans the maintenance changes build in memory before applying them:
// what they bind, how a restore picks its slot, and the refusals that come
// before anything is written.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "home/setup_catalog/setup_catalog.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "setup-core/src/apply/maintenance_transaction.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::refused_with;
using test::Scratch;

// 2026-12-31T23:55:00Z.
constexpr std::int64_t kNow = 1798761300;
// The digest of no entries: SHA-256 of nothing.
constexpr std::string_view kEmptyTreeDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const std::string& member(const json::Value& plan, std::string_view name) { return plan.find(name)->as_string(); }

std::vector<std::string> effects(const json::Value& plan) {
  std::vector<std::string> out;
  for (const auto& line : plan.find("effects")->as_array()) out.push_back(line.as_string());
  return out;
}

class MaintenancePlanTest : public ::testing::Test {
 protected:
  MaintenancePlanTest() { scratch.mkdir("t"); }

  // A completed schema 1 slot `ref` of the target at `target` (relative to
  // the scratch root) whose payload holds AGENTS.md with `agents`.
  void completed_slot(std::string_view target, std::string_view ref, std::string_view agents) const {
    const std::string slot = fmt::format("{}/.tolo-setup-system/backups/{}", target, ref);
    scratch.write(slot + "/payload/AGENTS.md", agents);
    scratch.write(slot + "/slot.json",
                  fmt::format(R"({{"backup_ref":"{}","operation":"install","operation_id":"op-1",)"
                              R"("previous_written_paths":[],"schema_version":1,"setup_definition_digest":null,)"
                              R"("setup_id":null,"target_identity_digest":"sha256:{}"}})",
                              ref, std::string(64, '3')));
  }

  std::shared_ptr<const CatalogSetup> demo_setup() const {
    CatalogSetup setup;
    setup.manifest.id = "demo";
    setup.home_path = scratch.at("catalog/demo/home");
    setup.definition_digest = "sha256:" + std::string(64, 'd');
    return std::make_shared<const CatalogSetup>(std::move(setup));
  }

  MaintenanceChange install_demo() const {
    AppliedSetupFacts facts;
    facts.setup_stable_id = "demo";
    return {Operation::install, apply_kind::SetupPayload{demo_setup(), "demo"}, facts};
  }

  ProtocolResult<AdmittedPlan> plan(MaintenanceChange change) const {
    return plan_maintenance_change(product_descriptor(), scratch.at("t"), std::move(change), kNow);
  }

  Scratch scratch;
};

TEST_F(MaintenancePlanTest, InstallOfACatalogSetupBindsTheMeasuredTargetAndThisBuild) {
  scratch.write("catalog/demo/home/AGENTS.md", "rules\n");
  scratch.write("t/notes.txt", "the user's own\n");
  auto admitted = plan(install_demo());
  ASSERT_TRUE(admitted) << admitted.error().display();
  const json::Value& p = admitted->plan;

  // Nothing is recorded, so nothing is owned and the user's file is not measured.
  EXPECT_EQ(admitted->expected_target_digest, kEmptyTreeDigest);
  EXPECT_EQ(member(p, "expected_target_digest"), kEmptyTreeDigest);
  // "operation_" and the first 24 hex digits of SHA-256 over provider, digest and second.
  EXPECT_EQ(admitted->operation_id, "operation_0567ec78cf5cdb25f55c7a7d");
  EXPECT_EQ(member(p, "operation_id"), admitted->operation_id);
  EXPECT_EQ(member(p, "expires_at"), "2027-01-01T00:05:00.000Z");
  EXPECT_EQ(member(p, "operation"), "install");
  EXPECT_EQ(member(p, "canonical_target"), scratch.at("t"));
  EXPECT_EQ(member(p, "provider_release_digest"), member(p, "provider_build_digest"));
  EXPECT_TRUE(p.find("backup_ref")->is_null());
  EXPECT_EQ(p.find("target_scope"), nullptr);
  EXPECT_EQ(effects(p), (std::vector<std::string>{
                            "capture the current target into a new backup slot",
                            "only the files this provider recorded writing go; anything else under the same root is "
                            "left alone",
                            "write setup demo into them"}));
  // The digest the apply records is the digest of the object it applies.
  EXPECT_EQ(digest_plan_object(p).value(), admitted->plan_digest);

  EXPECT_EQ(admitted->operation, Operation::install);
  EXPECT_FALSE(admitted->target_scope);
  EXPECT_EQ(admitted->setup_facts.setup_stable_id, "demo");
  EXPECT_EQ(admitted->target.canonical_path, scratch.at("t"));
  EXPECT_TRUE(std::holds_alternative<apply_kind::SetupPayload>(admitted->kind));
  // Planning prepared the pool the capture will write into, and wrote nothing else.
  EXPECT_TRUE(scratch.exists("t/.tolo-setup-system/backups"));
  EXPECT_FALSE(scratch.exists("t/OLVENT-TOLO-PROVIDER.json"));
}

TEST_F(MaintenancePlanTest, SetupPayloadWithALinkOrASpecialFileIsRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    void (*lay_out)(const Scratch&);
    std::string_view entry;
    std::string_view why;
  };
  const Case cases[] = {
      {"top-level link", [](const Scratch& s) { s.symlink("/etc/passwd", "catalog/demo/home/AGENTS.md"); },
       "AGENTS.md", "is a symbolic link; a setup catalog is read without following links, so it may hold none"},
      {"nested link", [](const Scratch& s) { s.symlink("/etc", "catalog/demo/home/skills/x"); }, "skills/x",
       "is a symbolic link; a setup catalog is read without following links, so it may hold none"},
      {"fifo", [](const Scratch& s) { s.fifo("catalog/demo/home/prompts/p.md"); }, "prompts/p.md",
       "is neither a regular file nor a directory; a setup catalog may hold only those"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch.at("catalog"));
    scratch.write("catalog/demo/home/settings.json", "{}");
    c.lay_out(scratch);
    const std::string path = scratch.at("catalog/demo/home/" + std::string(c.entry));
    EXPECT_TRUE(refused_with(plan(install_demo()), ReasonCode::provider_unavailable,
                             fmt::format("{} {}", path, c.why)));
    EXPECT_FALSE(scratch.exists("t/.tolo-setup-system"));
  }
}

TEST_F(MaintenancePlanTest, RestoreNamesTheSlotItRestoresFrom) {
  // The newest slot is chosen when none is named, and the plan, the effect
  // and the apply's data then all name it.
  completed_slot("t", "slot-000000000001", "older\n");
  completed_slot("t", "slot-000000000002", "saved\n");
  scratch.mkdir("t/.tolo-setup-system/backups/incomplete/slot-000000000003-0/payload");  // quarantined: never chosen
  auto newest = plan({Operation::restore, apply_kind::Restore{}, {}});
  ASSERT_TRUE(newest) << newest.error().display();
  EXPECT_EQ(member(newest->plan, "backup_ref"), "slot-000000000002");
  EXPECT_EQ(std::get<apply_kind::Restore>(newest->kind).backup_ref, "slot-000000000002");
  EXPECT_EQ(effects(newest->plan)[1], "restore the target from slot-000000000002");
  // The whole payload tree: AGENTS.md holding "saved\n".
  EXPECT_EQ(member(newest->plan, "restore_target_digest"),
            "sha256:1679882445c621ed591e39da06867170477115b2075c2ed0356b2a94e1cd59af");

  auto named = plan({Operation::restore, apply_kind::Restore{"slot-000000000001"}, {}});
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(member(named->plan, "backup_ref"), "slot-000000000001");
  EXPECT_NE(member(named->plan, "restore_target_digest"), member(newest->plan, "restore_target_digest"));
}

TEST_F(MaintenancePlanTest, RestoreRefusals) {
  EXPECT_TRUE(refused_with(plan({Operation::restore, apply_kind::Restore{}, {}}), ReasonCode::provider_unavailable,
                           "this target has no backup to restore"));
  completed_slot("t", "slot-000000000001", "saved\n");
  EXPECT_TRUE(refused_with(plan({Operation::restore, apply_kind::Restore{"slot-000000000009"}, {}}),
                           ReasonCode::provider_unavailable,
                           "slot-000000000009 is not a completed backup of this target"));
  EXPECT_TRUE(refused_with(plan({Operation::restore, apply_kind::Remove{}, {}}), ReasonCode::provider_unavailable,
                           "a restore effect is required to plan a restore"));
  // Nothing is planned over a target that asks for recovery first, whatever
  // slot the restore names.
  scratch.mkdir("t/.tolo-setup-system/backups/slot-000000000002/payload");
  EXPECT_TRUE(refused_with(plan({Operation::restore, apply_kind::Restore{"slot-000000000001"}, {}}),
                           ReasonCode::recovery_required,
                           fmt::format("backup slot {} is incomplete; run recovery before planning; "
                                       "recover-operation --target {} --json moves it aside into the backup archive, "
                                       "changing no file of the target",
                                       scratch.at("t/.tolo-setup-system/backups/slot-000000000002"),
                                       scratch.at("t"))));
}

TEST_F(MaintenancePlanTest, AdoptRecordsTheStampsSetupWithoutWritingIt) {
  AppliedSetupFacts facts;
  facts.setup_stable_id = "baseline";
  const std::string stamp = scratch.at("t/OLVENT-TOLO-SETUP.json");
  auto admitted = plan({Operation::install, apply_kind::Adopt{stamp}, facts});
  ASSERT_TRUE(admitted) << admitted.error().display();
  EXPECT_EQ(member(admitted->plan, "operation"), "install");
  EXPECT_EQ(effects(admitted->plan),
            (std::vector<std::string>{
                "capture the current target into a new backup slot",
                "record baseline as the setup this target holds, without writing one file of it",
                fmt::format("move {} into .tolo-setup-system/adopted, where the old program no longer sees it", stamp)}));
}

TEST_F(MaintenancePlanTest, ATargetThatIsNoDirectoryIsRefusedByResolution) {
  scratch.write("file", "");
  auto result = plan_maintenance_change(product_descriptor(), scratch.at("file"), install_demo(), kNow);
  EXPECT_TRUE(refused_with(result, ReasonCode::provider_unavailable,
                           fmt::format("target {} is not a directory", scratch.at("file"))));
}

// The control directory renamed away while the change is being planned,
// and an empty one put at its name: the apply journals, captures and records
// in the directory the plan was made from, and the one put in its place is
// left as it was.
TEST_F(MaintenancePlanTest, TheApplyChangesTheDirectoriesThePlanWasMadeFrom) {
  scratch.write("catalog/demo/home/AGENTS.md", "rules\n");
  scratch.mkdir("t/.tolo-setup-system");
  const std::string control = scratch.at("t/.tolo-setup-system");
  const std::string moved = scratch.at("moved");
  ForwardEngineView forward;
  bool swapped = false;
  forward.refuse_unfinished = [&](const ResolvedTarget&, ProviderRecords&) -> ProtocolResult<void> {
    if (!std::exchange(swapped, true)) {
      std::filesystem::rename(control, moved);
      std::filesystem::create_directory(control);
    }
    return {};
  };
  auto answer = plan_and_apply_maintenance_change(product_descriptor(), scratch.at("t"), install_demo(), forward);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_TRUE(swapped);
  EXPECT_TRUE(std::filesystem::is_empty(control));
  EXPECT_TRUE(std::filesystem::is_directory(moved + "/backups/slot-000000000001"));
  EXPECT_EQ(scratch.read("t/AGENTS.md"), "rules\n");
}

}  // namespace
}  // namespace tolo
