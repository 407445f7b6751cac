/*
 * Checks how an apply's result becomes the provider's state record, and how that record later
 * decides which paths an operation may act on. The building tests feed plan JSON, setup facts and
 * identity digests to the builder, either directly or through the call that also writes the state
 * file, which is then read back from disk. The path tests start from state files of several kinds,
 * or none, and look at what is loaded, refused or counted as owned. Each test works in its own
 * scratch home, so no state carries over between them.
 */
#include <gtest/gtest.h>

#include "home/provider_state/recorded_paths.hpp"
#include "setup-core/src/apply/state_record.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/json/reader.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/info/projection_profile.hpp"
#include "storage/digest/digest.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::Scratch;
const HarnessDescriptor& d() { return product_descriptor(); }
// Three digests that differ only in their repeated digit, so a value stored in the wrong field
// shows up as a mismatch.
const std::string kPre = "sha256:" + std::string(64, '1');
const std::string kIdOne = "sha256:" + std::string(64, '2');
// Stands for the target after a second change, so the chain test can tell the new identity from
// the previous one.
const std::string kIdTwo = "sha256:" + std::string(64, '3');
// Order matters: vectors compare element by element, and the refusal message tested further down
// joins the same names in this order.
const std::vector<std::string> kGlobal = {"AGENTS.md", "SYSTEM.md",  "APPEND_SYSTEM.md", "settings.json",
                                          "skills",    "extensions", "prompts",          "themes"};

// The text must be valid JSON, because the result is dereferenced without a check. The plan need
// not be an object, though: one case below passes an array.
json::Value plan(std::string_view text) { return *json::read(text); }

TEST(ProviderStateBuilding, FillsTheRecordAndChainsIdentities) {
  Scratch home;
  AppliedSetupFacts facts;
  // Only AGENTS.md is created on disk below. The record must still list both paths, in this order,
  // while the digest set holds just the one that exists.
  facts.written_paths = {"skills/a/SKILL.md", "AGENTS.md"};
  facts.component_refs = {"skill:a"};
  facts.setup_stable_id = "starter";
  facts.bundle_digest = "b";
  json::Value p = plan(R"({"operation_id":"op-1","provider_release_digest":"rel"})");
  ApplyContext ctx{p, "plan-digest", std::nullopt};

  // What a written path holds as written is recorded beside the state; a
  // path that is no file gets no digest.
  home.write("AGENTS.md", "the instructions");
  // The null last argument means there is no earlier state, which is why
  // previous_verified_identity is expected to be empty below.
  auto first =
      record_provider_state_after_apply(d(), home.path(), ctx, kPre, kIdOne, "slot-000000000001", facts, nullptr);
  ASSERT_TRUE(first) << first.error().display();
  auto loaded = read_provider_state(d(), home.path());
  // Both halves are needed: the read can succeed without yielding a current state, and the code
  // below dereferences both.
  ASSERT_TRUE(loaded && loaded->current_state());
  auto digests = read_written_digests(d(), home.path(), *loaded);
  ASSERT_TRUE(digests);
  EXPECT_EQ(*digests, (WrittenDigestSet{{{"AGENTS.md", sha256_prefixed_hex("the instructions")}}, {}}));
  const ProviderState& s = *loaded->current_state();
  // The schema, protocol and version are literals rather than values taken from the descriptor, so
  // changing any of them fails here until the test is updated too.
  EXPECT_EQ(s.state_schema, 4u);
  EXPECT_EQ(s.protocol_version, 3u);
  EXPECT_EQ(s.provider_id, "tolo-setup-system");
  EXPECT_EQ(s.provider_version, "0.0.94");
  EXPECT_EQ(s.harness_id, "tolo");
  EXPECT_EQ(s.provider_build_digest, *compute_provider_build_digest(d()));
  EXPECT_EQ(s.provider_release_digest, "rel");
  EXPECT_EQ(s.canonical_target, home.path());
  EXPECT_EQ(s.target_identity_digest, kIdOne);
  EXPECT_EQ(s.target_precondition_digest, kPre);
  // The context carries no scope, so the profile digest must equal the one selected for no scope.
  EXPECT_EQ(s.projection_profile_digest, select_projection_profile(d(), std::nullopt)->digest);
  EXPECT_EQ(s.provider_plan_digest, "plan-digest");
  EXPECT_EQ(s.operation_id, "op-1");
  EXPECT_EQ(s.native_ownership, kGlobal);
  EXPECT_EQ(s.written_paths, facts.written_paths);
  EXPECT_EQ(s.setup_stable_id, "starter");
  EXPECT_EQ(s.bundle_digest, "b");
  EXPECT_FALSE(s.setup_version);
  EXPECT_EQ(s.backup_ref, "slot-000000000001");
  EXPECT_FALSE(s.previous_verified_identity);
  EXPECT_EQ(s.drift_state, DriftState::clean);

  auto recorded = recorded_setup_paths(*loaded);
  EXPECT_EQ(recorded.setup_stable_id, "starter");
  EXPECT_EQ(recorded.written_paths, facts.written_paths);

  // The next record names the identity the first one recorded.
  auto second = build_provider_state(d(), home.path(), ctx, kPre, kIdTwo, facts, loaded->current_state());
  // Passing the loaded state as the previous one makes the chain: its target identity, kIdOne,
  // becomes previous_verified_identity while kIdTwo is the new identity. The builder takes no slot
  // argument, so backup_ref stays empty here, unlike in the recorded state above.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->previous_verified_identity, kIdOne);
  EXPECT_FALSE(second->backup_ref);
}

// Every setup fact gets its own distinct value, so a field that is dropped or copied into another
// one is caught.
TEST(ProviderStateBuilding, AChangeThatKeepsTheSetupRecordsEverySetupFactAgain) {
  Scratch home;
  ProviderState kept;
  kept.component_refs = {"skill:a", "skill:b"};
  kept.setup_stable_id = "starter";
  kept.setup_definition_digest = "definition";
  kept.setup_version = "1.2.0";
  kept.setup_version_passport_digest = "passport";
  kept.bundle_format = "format";
  kept.bundle_digest = "bundle";
  kept.artifact_digest = "artifact";
  kept.written_paths = {"AGENTS.md"};

  AppliedSetupFacts facts;
  facts.written_paths = {"skills/a/SKILL.md"};
  // Copies the setup's facts from the kept state into facts. The two start with different
  // written_paths, so overwriting that list would be visible.
  take_setup_facts(facts, kept);
  EXPECT_EQ(facts.written_paths, std::vector<std::string>{"skills/a/SKILL.md"});  // not a setup fact

  json::Value p = plan(R"({"operation_id":"op-2"})");
  // No previous state is passed, so the setup values found in the result can only have come
  // through facts.
  auto s = build_provider_state(d(), home.path(), ApplyContext{p, "plan-digest", std::nullopt}, kPre, kIdOne, facts, nullptr);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->component_refs, kept.component_refs);
  EXPECT_EQ(s->setup_stable_id, kept.setup_stable_id);
  EXPECT_EQ(s->setup_definition_digest, kept.setup_definition_digest);
  EXPECT_EQ(s->setup_version, kept.setup_version);
  EXPECT_EQ(s->setup_version_passport_digest, kept.setup_version_passport_digest);
  EXPECT_EQ(s->bundle_format, kept.bundle_format);
  EXPECT_EQ(s->bundle_digest, kept.bundle_digest);
  EXPECT_EQ(s->artifact_digest, kept.artifact_digest);
  EXPECT_EQ(s->written_paths, facts.written_paths);
}

TEST(ProviderStateBuilding, PlanMembersAndScopes) {
  Scratch home;
  AppliedSetupFacts facts;
  // plan and scope are the inputs; release and ownership are what the built state must hold.
  struct Case {
    std::string plan;
    std::optional<TargetScope> scope;
    std::optional<std::string> release;
    std::vector<std::string> ownership;
  };
  // A release digest that is missing or not a string is recorded as absent and does not stop the
  // build: the number 7 gives no value, "r" is kept. The project scope owns the same names as no
  // scope, while user_root owns only skills.
  const std::vector<Case> cases = {
      {R"({"operation_id":"o"})", std::nullopt, std::nullopt, kGlobal},
      {R"({"operation_id":"o","provider_release_digest":7})", TargetScope::project, std::nullopt, kGlobal},
      {R"({"operation_id":"o","provider_release_digest":"r"})", TargetScope::user_root, "r", {"skills"}},
  };
  for (const auto& c : cases) {
    json::Value p = plan(c.plan);
    auto s = build_provider_state(d(), home.path(), ApplyContext{p, "pd", c.scope}, kPre, kIdOne, facts, nullptr);
    ASSERT_TRUE(s) << c.plan;
    EXPECT_EQ(s->provider_release_digest, c.release) << c.plan;
    EXPECT_EQ(s->native_ownership, c.ownership) << c.plan;
    EXPECT_EQ(s->projection_profile_digest, select_projection_profile(d(), c.scope)->digest) << c.plan;
  }

  // Unlike the release digest, operation_id is required. A number in its place, an object without
  // it and a plan that is not an object all end in the same refusal.
  for (const char* text : {R"({"operation_id":5})", "{}", "[]"}) {
    json::Value p = plan(text);
    auto s = build_provider_state(d(), home.path(), ApplyContext{p, "pd", std::nullopt}, kPre, kIdOne, facts, nullptr);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().display(), "provider_unavailable: the plan artifact has no operation_id");
  }
}

TEST(RecordedWrittenPaths, LoadsOrRefusesAnOlderSchema) {
  Scratch home;
  // With no state file at all the load succeeds with an empty list; only a state file that cannot
  // answer the question is refused.
  auto empty = load_recorded_written_paths(d(), home.path(), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  home.write(d().state_file, R"({"state_schema":3})");
  // The same schema 3 file gives two answers: recorded_setup_paths reports no paths, while
  // load_recorded_written_paths below refuses, so that an unknown record is not mistaken for an
  // empty one.
  EXPECT_TRUE(recorded_setup_paths(*read_provider_state(d(), home.path())).written_paths.empty());
  const std::string head = "unsupported_operation: an operation acts on the files this provider recorded writing, and " +
                           home.path() +
                           " holds a state file written before this build recorded them. Refused rather than widened to ";
  // Between head and tail goes the list of names owned under the requested scope, the only part
  // that differs between the two refusals.
  const std::string tail =
      " whole. Reinstall to establish a record, or point --target at this product's own configuration home.";
  auto global = load_recorded_written_paths(d(), home.path(), std::nullopt);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().display(),
            head + "AGENTS.md, SYSTEM.md, APPEND_SYSTEM.md, settings.json, skills, extensions, prompts, themes" + tail);
  // With user_root the message names skills alone, matching the ownership that scope gets in a
  // built state.
  auto scoped = load_recorded_written_paths(d(), home.path(), TargetScope::user_root);
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().display(), head + "skills" + tail);

  // A broken state file comes back converted for the wire.
  home.write(d().state_file, "{");
  auto broken = load_recorded_written_paths(d(), home.path(), std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(),
            "provider_unavailable: " + home.at(d().state_file) + " does not parse as JSON; recover-operation --target " +
                home.path() + " --json moves it aside into the backup archive, and the command can then be run again");
}

TEST(RecordedWrittenPaths, OwnedPathsOfAnOperation) {
  Scratch home;
  home.write("AGENTS.md", "a");
  home.write("skills/x/SKILL.md", "x");
  home.write("notes.txt", "mine");

  // A backup of a home the provider never recorded owns what is present there.
  auto present = resolve_owned_paths(d(), *read_provider_state(d(), home.path()), home.path(), std::nullopt, {}, Operation::backup);
  // The backup finds files inside the owned names: skills is expanded to skills/x/SKILL.md, and
  // notes.txt is left out because it lies under none of them.
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, (std::vector<std::string>{"AGENTS.md", "skills/x/SKILL.md"}));
  // Same home, but an install does not claim files merely because they are present, so nothing is
  // owned.
  auto install = resolve_owned_paths(d(), *read_provider_state(d(), home.path()), home.path(), std::nullopt, {}, Operation::install);
  ASSERT_TRUE(install);
  EXPECT_TRUE(install->empty());
  // Once recorded paths are passed in, they are returned as given: skills/x stays a directory path
  // and the AGENTS.md on disk is not added.
  auto recorded = resolve_owned_paths(d(), *read_provider_state(d(), home.path()), home.path(), std::nullopt, {"skills/x"}, Operation::backup);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, std::vector<std::string>{"skills/x"});

  // A state file of any schema means the provider recorded this home.
  for (const char* state : {R"({"state_schema":9})", ""}) {
    // A fresh home for each round, so the schema 9 file of the first cannot affect the second.
    Scratch other;
    other.write("AGENTS.md", "a");
    // A non-empty text is written as the state file directly; otherwise the state is made by a
    // real record call.
    if (*state) {
      other.write(d().state_file, state);
    } else {
      // Default facts list no written paths, so this is a valid record that owns nothing.
      json::Value p = plan(R"({"operation_id":"o"})");
      ASSERT_TRUE(record_provider_state_after_apply(d(), other.path(), ApplyContext{p, "pd", std::nullopt}, kPre,
                                                    kIdOne, "slot-000000000001", AppliedSetupFacts{}, nullptr));
    }
    // AGENTS.md is present as in the first backup above, yet the result is empty: falling back to
    // what is on disk applies only where no state file exists.
    auto owned = resolve_owned_paths(d(), *read_provider_state(d(), other.path()), other.path(), std::nullopt, {}, Operation::backup);
    ASSERT_TRUE(owned);
    EXPECT_TRUE(owned->empty());
  }
}

}  // namespace
}  // namespace tolo
