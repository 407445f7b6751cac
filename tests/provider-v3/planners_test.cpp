/*
 * Runs the planners against a scratch directory and compares the lines they would show a user word
 * for word. Bundles and state files are written by the test support, then read back through the
 * program's own loaders, so what a plan says follows from what is on disk. Install and replace
 * plans depend on the bundle, removal on the recorded paths and the bundle together, and scope
 * binding on the recorded namespaces. State must be written before it is loaded, and each
 * write_state call sets up the next expectation.
 */
#include <gtest/gtest.h>

#include "provider-v3/support/plan_fixture.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "provider-v3/src/plan/bundle_plan.hpp"
#include "provider-v3/src/plan/scope_binding.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

// Install and removal plans both carry this line, so the wording is kept in one place.
const std::string kRecorded =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

// GoogleTest makes a new fixture object for each test, so no state file or bundle carries over
// from one to another.
class Planners : public ::testing::Test {
 protected:
  // The target exists but has no state file until a test writes one, and the scope test relies on
  // that.
  void SetUp() override {
    scratch_.mkdir("target");
    target_ = scratch_.at("target");
  }

  // An empty claim asks for removal without a bundle. A claim with a value names files to leave
  // behind.
  request::PlanOperation remove_request(std::optional<BundleClaim> claim) const {
    request::PlanOperation r;
    r.target = target_;
    r.operation = Operation::remove;
    r.bundle = std::move(claim);
    return r;
  }

  test::Scratch scratch_;
  std::string target_;
};

// A contribution on the first declared file.
void contribute(json::Object& manifest) {
  // Handed to write_bundle to alter the manifest. It needs at least one declared file, since it
  // reaches for index 0.
  json::Object contribution;
  contribution.push("parser_id", "json/1");
  contribution.push("ownership_key", "demo");
  contribution.push("host_digest", nullptr);
  manifest.find("files")->as_array()[0].as_object().push("contribution", std::move(contribution));
}

TEST_F(Planners, BundleInstallEffects) {
  // The files are named b first, yet the plan must list a first.
  const auto claim = test::write_bundle(scratch_, {{"skills/b/SKILL.md", "b"}, {"skills/a/SKILL.md", "a"}});
  auto effects = plan_bundle_configuration(product_descriptor(), Operation::replace, claim, std::nullopt);
  ASSERT_TRUE(effects) << effects.error().message;
  // The fixed lines come first, then the count, then one line for each file in path order.
  EXPECT_EQ(*effects, (std::vector<std::string>{"capture the current target into a new backup slot", kRecorded,
                                                "write the 2 declared files over the entries this provider owns",
                                                "write skills/a/SKILL.md", "write skills/b/SKILL.md"}));

  // An install has nothing to write without a bundle, so it is refused rather than planned as
  // empty.
  auto none = plan_bundle_configuration(product_descriptor(), Operation::install, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason, ReasonCode::unsupported_bundle_format);
  EXPECT_EQ(none.error().message, "install arrives as a bundle, and none was named");

  const auto with_contribution = test::write_bundle(scratch_, {{"skills/a/SKILL.md", "a"}}, "global", contribute);
  auto refused = plan_bundle_configuration(product_descriptor(), Operation::install, with_contribution, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, ReasonCode::unsupported_operation);
  EXPECT_EQ(refused.error().message, "assembled contributions require explicit forward configuration recovery");
}

TEST_F(Planners, RemovalWithoutAndWithABundle) {
  // With no recorded paths and no bundle there is nothing to list file by file, so the plan has
  // two general lines and no end states.
  auto plain = plan_configuration_removal(product_descriptor(), {}, remove_request(std::nullopt));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->effects, (std::vector<std::string>{"capture the current target before removing", kRecorded}));
  EXPECT_TRUE(plain->end_states.empty());

  // Twenty declared files, one of them a recorded path: it survives at the
  // bundle's bytes instead of going.
  test::Files files;
  // Two-digit numbers keep path order and number order the same, which the positions checked below
  // depend on.
  for (int k = 0; k < 20; ++k) files[fmt::format("skills/s{:02}/SKILL.md", k)] = fmt::format("skill {}", k);
  // The recorded paths are deliberately out of order, and skills/s00/SKILL.md is also declared by
  // the bundle.
  test::write_state(target_, {"skills", "prompts"}, {"prompts/z.md", "skills/s00/SKILL.md", "prompts/a.md"});
  const auto claim = test::write_bundle(scratch_, files);
  auto plan = plan_configuration_removal(product_descriptor(), *load_recorded_written_paths(product_descriptor(), target_, std::nullopt), remove_request(claim));
  ASSERT_TRUE(plan) << plan.error().message;
  // Three general lines and then at most 16 named files, s00 to s15. The count in the third line
  // still says 20.
  ASSERT_EQ(plan->effects.size(), 3u + 16u);
  EXPECT_EQ(plan->effects[2], "leave 20 declared files behind at the bytes the bundle carries");
  EXPECT_EQ(plan->effects[3], "leave skills/s00/SKILL.md");
  EXPECT_EQ(plan->effects.back(), "leave skills/s15/SKILL.md");
  // End states are not cut at 16. Three recorded paths less the one that survives give 2 removed,
  // followed by all 20 declared files.
  ASSERT_EQ(plan->end_states.size(), 2u + 20u);
  // Removed paths come first and keep the recorded order, so z stands before a.
  EXPECT_EQ(plan->end_states[0], end_state_removed("prompts/z.md"));
  EXPECT_EQ(plan->end_states[1], end_state_removed("prompts/a.md"));
  // The member is the path under files/, and 7 is the length of "skill 0".
  EXPECT_EQ(plan->end_states[2], end_state_final_bytes("skills/s00/SKILL.md", "files/skills/s00/SKILL.md",
                                                       sha256_prefixed_hex("skill 0"), 7));

  const auto with_contribution = test::write_bundle(scratch_, {{"skills/a/SKILL.md", "a"}}, "global", contribute);
  auto refused = plan_configuration_removal(product_descriptor(), {}, remove_request(with_contribution));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "assembled contributions require explicit forward configuration recovery");
}

TEST_F(Planners, ResetLinesAndNoRecordedSetup) {
  EXPECT_EQ(whole_entry_removal_note(product_descriptor()),
            (std::vector<std::string>{
                "these entries go whole, not file by file: AGENTS.md, SYSTEM.md, APPEND_SYSTEM.md, settings.json, "
                "skills, extensions, prompts, themes",
                "whatever else is in them goes too -- your own keys in a file it names, your own files in a directory "
                "it names -- and the backup slot holds it"}));
  // The target and the entries in the message come straight from the arguments, so no directory is
  // needed.
  const auto error = no_recorded_setup_error(product_descriptor(), "/t", {"AGENTS.md", "skills"});
  EXPECT_EQ(error.reason, ReasonCode::unsupported_operation);
  EXPECT_EQ(error.message,
            "tolo-setup-system has applied no setup at /t -- no state file, or one written before this build "
            "recorded what it wrote. Removing would take AGENTS.md, skills whole, and nothing here says this provider "
            "put them there. Install a setup first if you want one removed, or take what you put there yourself.");
}

TEST_F(Planners, ScopeBindingFollowsTheRecordedNamespaces) {
  const auto& d = product_descriptor();
  // Reads the state again at every call, so each expectation sees the latest write_state.
  const auto state = [&] { return *read_provider_state(d, target_); };
  EXPECT_EQ(recorded_target_scope(d, state()), std::nullopt);  // no state file
  test::write_state(target_, {}, {});
  EXPECT_EQ(recorded_target_scope(d, state()), std::nullopt);  // the only scoped declaration lists "skills"
  // Having "skills" among the namespaces is not enough; the recorded list has to match the scoped
  // declaration as a whole.
  test::write_state(target_, {"AGENTS.md", "skills"}, {});
  EXPECT_EQ(recorded_target_scope(d, state()), std::nullopt);
  // With no scope recorded there is nothing to contradict, so a scoped plan is accepted.
  EXPECT_TRUE(check_plan_scope_binding(d, state(), target_, TargetScope::user_root));

  test::write_state(target_, {"skills"}, {"skills/a/SKILL.md"});
  EXPECT_EQ(recorded_target_scope(d, state()), TargetScope::user_root);
  EXPECT_TRUE(check_plan_scope_binding(d, state(), target_, TargetScope::user_root));
  // A plan without a scope stands for the global profile and is refused here, not treated as
  // matching whatever was recorded.
  auto global = check_plan_scope_binding(d, state(), target_, std::nullopt);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().reason, ReasonCode::unsupported_operation);
  EXPECT_EQ(global.error().message,
            target_ + " is managed under target_scope user_root, and this plan names the global profile; a plan under "
                      "another scope would measure another inventory, so name the scope the target is managed under");
  auto project = check_plan_scope_binding(d, state(), target_, TargetScope::project);
  ASSERT_FALSE(project);
  // Only the scope the plan names differs from the message above, so that part alone is compared.
  EXPECT_NE(project.error().message.find("this plan names project;"), std::string::npos);
}

}  // namespace
}  // namespace tolo
