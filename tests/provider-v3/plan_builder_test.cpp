/*
 * Checks the path from a PlanDraft to the answer a caller receives. check_and_build_plan either
 * refuses the draft with the message of the first rule it breaks or returns a ProviderPlan, and
 * plan_operation_response wraps that plan with its digest and effects. The drafts come from
 * test::valid_draft, which gives one that passes for the chosen operation. A test then changes one
 * and looks at what follows, so a refusal can be traced to that change.
 */
#include <gtest/gtest.h>

#include <functional>

#include "provider-v3/support/plan_fixture.hpp"
#include "platform/json/writer.hpp"
#include "provider-v3/src/plan/plan_builder.hpp"

namespace tolo {
namespace {

using Edit = std::function<void(PlanDraft&)>;

TEST(CheckAndBuildPlan, MemberRulesInOrder) {
  // The operation picks the valid draft and the edit spoils it, or changes it in a way that must
  // still pass.
  struct Case {
    const char* name;
    Operation operation;
    Edit edit;
    std::string refusal;  // empty: the plan is built
  };
  // Texts expected by several cases are kept once, so that those cases can differ only in the
  // edit.
  const std::string effect = "a plan must enumerate at least one non-empty effect";
  const std::string end_shape =
      "an end state names a path and is removed, or final_bytes with member, sha256 and byte_length";
  const std::string software = "a software plan must bind --prefix, its content digest and the exact software version";
  // Makes an edit that leaves one end state, path "a" marked removed, with whichever extra members
  // are given.
  const auto removed_with = [](std::optional<std::string> member, std::optional<std::string> sha,
                               std::optional<std::uint64_t> length) {
    // The values are captured by copy because the edit runs in the loop below, long after this
    // call has returned.
    return [=](PlanDraft& d) { d.end_state = {EndState{"a", "removed", member, sha, length}}; };
  };
  // A removed entry passes with a member alone but is refused with member, sha256 and length
  // together. A software digest must be "sha256:" and 64 lower-case hex digits, so 64 capital
  // letters and 63 digits both fail. An empty prefix counts as absent: a software plan is refused
  // for it, while a backup passes as if it had none.
  const std::vector<Case> cases = {
      {"no effects", Operation::backup, [](PlanDraft& d) { d.effects.clear(); }, effect},
      // Rule 1 wins even when later rules would fail too.
      {"empty effect first", Operation::restore,
       [](PlanDraft& d) {
         // One empty effect is enough to refuse the list, even beside a good one.
         d.effects = {"ok", ""};
         // This alone would break the restore rule, so the expected message proves that effects
         // are checked first.
         d.restore_target_digest.reset();
       },
       effect},
      {"restore without digest", Operation::restore, [](PlanDraft& d) { d.restore_target_digest.reset(); },
       "a restore plan must name the exact target it will produce"},
      {"backup with digest", Operation::backup, [](PlanDraft& d) { d.restore_target_digest = test::kDigestA; },
       "a backup plan must not name a restored target digest"},
      // Rule 3 is about the operation, before rule 4 looks at the shape.
      {"restore with end states", Operation::restore,
       [](PlanDraft& d) { d.end_state = {EndState{"", "bogus", {}, {}, {}}}; },
       "a restore plan must not carry per-path end states; only remove does"},
      {"removed with member only", Operation::remove, removed_with("files/a", {}, {}), ""},
      {"removed with all three", Operation::remove, removed_with("files/a", test::kDigestA, 1), end_shape},
      {"final_bytes without length", Operation::remove,
       [](PlanDraft& d) { d.end_state = {EndState{"a", "final_bytes", "files/a", test::kDigestA, {}}}; }, end_shape},
      {"unknown end state", Operation::remove,
       [](PlanDraft& d) { d.end_state = {EndState{"a", "kept", {}, {}, {}}}; }, end_shape},
      {"empty path", Operation::remove, [](PlanDraft& d) { d.end_state = {end_state_removed("")}; }, end_shape},
      {"patch without text", Operation::patch_instruction_region, [](PlanDraft& d) { d.instruction_text.reset(); },
       "a patch_instruction_region plan must carry the instruction path, text and both observed members"},
      {"reset with observed presence", Operation::reset, [](PlanDraft& d) { d.instruction_observed_present = false; },
       "a reset plan must not carry the instruction path, text and both observed members"},
      {"software upper-case digest", Operation::software_install,
       [](PlanDraft& d) { d.expected_software_digest = "sha256:" + std::string(64, 'A'); }, software},
      {"software 63 digits", Operation::software_update,
       [](PlanDraft& d) { d.expected_software_digest = "sha256:" + std::string(63, 'a'); }, software},
      {"software empty prefix", Operation::software_remove, [](PlanDraft& d) { d.software_prefix = ""; }, software},
      {"software without version", Operation::software_remove, [](PlanDraft& d) { d.software_version.reset(); },
       software},
      {"backup with empty prefix", Operation::backup, [](PlanDraft& d) { d.software_prefix = ""; }, ""},
      {"backup with software digest", Operation::backup,
       [](PlanDraft& d) { d.expected_software_digest = test::kDigestA; },
       "a backup plan must not bind a software prefix or version"},
      {"install with version", Operation::install, [](PlanDraft& d) { d.software_version = "1"; },
       "a install plan must not bind a software prefix or version"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the check below takes the draft by move.
    PlanDraft draft = test::valid_draft(c.operation);
    c.edit(draft);
    auto built = check_and_build_plan(std::move(draft));
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on a plan that was built.
      EXPECT_TRUE(built) << c.name << ": " << built.error().message;
      continue;
    }
    ASSERT_FALSE(built) << c.name;
    // The refusals in this table share one reason code, so the message below is what identifies
    // the rule.
    EXPECT_EQ(built.error().reason, ReasonCode::provider_unavailable) << c.name;
    EXPECT_EQ(built.error().message, c.refusal) << c.name;
  }
}

TEST(CheckAndBuildPlan, EveryOperationBuildsFromItsValidDraft) {
  // The cast relies on the operations being numbered from 0 without gaps. A new operation counted
  // in kOperationCount is covered here without an edit, provided valid_draft knows it.
  for (std::size_t k = 0; k < kOperationCount; ++k) {
    const auto operation = static_cast<Operation>(k);
    auto built = check_and_build_plan(test::valid_draft(operation));
    ASSERT_TRUE(built) << display_operation(operation) << ": " << built.error().message;
    EXPECT_EQ(built->operation, operation);
    // An ordinary build leaves recovery_mode unset.
    EXPECT_FALSE(built->recovery_mode);
  }
  // Empty software texts on a configuration plan count as absent and are not written.
  PlanDraft draft = test::valid_draft(Operation::backup);
  draft.software_prefix = "";
  const json::Value written = serialize_plan_artifact(*check_and_build_plan(std::move(draft)));
  // find gives a null pointer for a key that is not there, which differs from a key holding null.
  EXPECT_FALSE(written.find("software_prefix"));
}

TEST(PlanOperationResponse, EnvelopeMembersFollowTheBundle) {
  ProviderPlan plain = *check_and_build_plan(test::valid_draft(Operation::backup));
  const json::Value answer = *plan_operation_response(plain);
  EXPECT_EQ(test::keys_of(answer),
            (std::vector<std::string>{"state", "plan_digest", "effects", "expected_target_digest", "plan"}));
  EXPECT_EQ(answer.find("state")->as_string(), "planned");
  // The digest in the envelope must be that of the embedded plan, so a caller can recompute it
  // from what was received.
  EXPECT_EQ(answer.find("plan_digest")->as_string(), *compute_plan_digest(plain));
  EXPECT_EQ(*answer.find("plan"), serialize_plan_artifact(plain));

  PlanDraft with_bundle = test::valid_draft(Operation::install);
  // A bundle adds five members between expected_target_digest and plan: the four describing it and
  // valid. Without one they are left out, not written as null.
  with_bundle.bundle = PlanBundle{"qarn-bundle/2", test::kDigestA, test::kDigestB, 9};
  const json::Value bundled = *plan_operation_response(*check_and_build_plan(std::move(with_bundle)));
  EXPECT_EQ(test::keys_of(bundled),
            (std::vector<std::string>{"state", "plan_digest", "effects", "expected_target_digest", "bundle_format",
                                      "bundle_digest", "artifact_digest", "bundle_size", "valid", "plan"}));
  // The effects stand in the envelope as well as inside the plan.
  EXPECT_EQ(json::to_compact(*bundled.find("effects")), R"(["do the thing"])");
  EXPECT_TRUE(bundled.find("valid")->as_bool());
  EXPECT_EQ(bundled.find("bundle_size")->as_u64(), 9u);
}

}  // namespace
}  // namespace tolo
