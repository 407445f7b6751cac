/*
 * Pins how a ProviderPlan becomes JSON and how that JSON becomes a digest. A draft from the test
 * support goes through build_plan_artifact, then serialize_plan_artifact gives the object whose
 * keys, order and nulls are compared. The digest tests go on from there: compute_plan_digest
 * starts from the plan and digest_plan_object from an already written object, and both must agree.
 * A change to the member set or to the fixture draft therefore shows up here twice, in the key
 * lists and in the pinned digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "provider-v3/support/plan_fixture.hpp"
#include "platform/json/writer.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"

namespace tolo {
namespace {

using test::keys_of;

// A plan with every optional member set (though no real plan carries all of
// them at once), to see the writer's whole member order.
ProviderPlan full_plan() {
  // The remove draft is just a starting point. The members are set after the plan is built, so the
  // rules on which operation may carry what are not applied to this mixture.
  ProviderPlan plan = build_plan_artifact(test::valid_draft(Operation::remove));
  // The two digests differ so that swapping them in the writer would show.
  plan.bundle = PlanBundle{"qarn-bundle/2", test::kDigestA, test::kDigestB, 42};
  plan.backup_ref = "slot-000000000001";
  plan.restore_target_digest = test::kDigestA;
  // The last field is the restore digest, left unset to see how a nested absent value is written.
  plan.native_capture = NativeCapture{BaseRoot::parent, {"agent"}, {"agent/sessions"}, test::kDigestA, std::nullopt};
  plan.recovery_mode = "forward";
  plan.permission_profile = "default";
  plan.target_scope = TargetScope::user_root;
  plan.software_prefix = "/p";
  plan.expected_software_digest = test::kDigestB;
  plan.software_version = "1.2.3";
  // The entry point comes before the length here, while the JSON has byte_length before
  // entry_point.
  plan.software_artifacts = {SoftwareArtifact{"linux/x86_64", "https://example.invalid/a.tgz", test::kDigestA,
                                              "bin/tolo", 7}};
  plan.end_state = {end_state_removed("a"), end_state_final_bytes("b", "files/b", test::kDigestA, 3)};
  plan.instruction_path = "AGENTS.md";
  plan.instruction_text = "x";
  plan.instruction_observed_digest = test::kDigestA;
  // False is a value that was set, not an absent one, so the member must still be written.
  plan.instruction_observed_present = false;
  return plan;
}

TEST(PlanArtifact, WritesThirtyMembersInTheFixedOrder) {
  const json::Value written = serialize_plan_artifact(full_plan());
  const std::vector<std::string> expected = {
      "format", "protocol_version", "provider_id", "provider_version", "provider_build_digest",
      "provider_release_digest", "operation_id", "operation", "canonical_target", "expected_target_digest",
      "projection_profile_digest", "bundle", "backup_ref", "restore_target_digest", "native_capture",
      "recovery_mode", "permission_profile", "target_scope", "platform", "expires_at", "software_prefix",
      "expected_software_digest", "software_version", "software_artifacts", "end_state", "instruction_path",
      "instruction_text", "instruction_observed_digest", "instruction_observed_present", "effects"};
  // keys_of gives the top-level keys in written order, so a moved member fails as surely as a
  // missing one. The nested objects need the text comparisons below.
  EXPECT_EQ(keys_of(written), expected);
  EXPECT_EQ(json::to_compact(*written.find("bundle")),
            R"({"bundle_format":"qarn-bundle/2","bundle_digest":")" + test::kDigestA + R"(","artifact_digest":")" +
                test::kDigestB + R"(","bundle_size":42})");
  // Inside a native capture, an unset restore digest is written as null and not left out.
  EXPECT_EQ(json::to_compact(*written.find("native_capture")),
            R"({"base_root":"parent","roots":["agent"],"excluded":["agent/sessions"],"current_digest":")" +
                test::kDigestA + R"(","restore_digest":null})");
  EXPECT_EQ(json::to_compact(*written.find("software_artifacts")),
            R"([{"platform":"linux/x86_64","url":"https://example.invalid/a.tgz","sha256":")" + test::kDigestA +
                R"(","byte_length":7,"entry_point":"bin/tolo"}])");
  // A removed end state has two members, a final_bytes one all five.
  EXPECT_EQ(json::to_compact(*written.find("end_state")),
            R"([{"path":"a","end_state":"removed"},{"path":"b","end_state":"final_bytes","member":"files/b","sha256":")" +
                test::kDigestA + R"(","byte_length":3}])");
}

TEST(PlanArtifact, UnscopedPlanWritesUnsetMembersAsNullAndLeavesOptionalOnesOut) {
  const json::Value written = serialize_plan_artifact(build_plan_artifact(test::valid_draft(Operation::backup)));
  // 18 of the 30 members remain. Twelve are left out when unset: native_capture, recovery_mode,
  // target_scope, end_state, the four software members and the four instruction members.
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"format", "protocol_version", "provider_id", "provider_version",
                                      "provider_build_digest", "provider_release_digest", "operation_id", "operation",
                                      "canonical_target", "expected_target_digest", "projection_profile_digest",
                                      "bundle", "backup_ref", "restore_target_digest", "permission_profile",
                                      "platform", "expires_at", "effects"}));
  // These four keep their key when unset, so a reader can count on finding it.
  for (auto member : {"bundle", "backup_ref", "restore_target_digest", "permission_profile"})
    EXPECT_TRUE(written.find(member)->is_null()) << member;
  // The plan's own platform is an object, unlike the single string "linux/x86_64" in a software
  // artifact.
  EXPECT_EQ(json::to_compact(*written.find("platform")), R"({"os":"linux","arch":"x86_64"})");
  EXPECT_EQ(written.find("format")->as_string(), "qarn-provider-plan/3");
  EXPECT_EQ(written.find("protocol_version")->as_u64(), 3u);
  EXPECT_EQ(written.find("operation")->as_string(), "backup");
}

TEST(PlanDigest, CanonicalOverMembersAndSensitiveToEveryOne) {
  ProviderPlan plan = build_plan_artifact(test::valid_draft(Operation::backup));
  const DigestText digest = *compute_plan_digest(plan);
  // Digest of this exact plan, computed apart from the program (Python over
  // the canonical JSON of the object, domain "qarn:provider-plan:v3").
  EXPECT_EQ(digest, "sha256:5dcea721cca066748efa942f877a6d8b1d2ed0dc0bfd0518bf5f6d183758999a");

  // Only the order of the top-level members changes. The digest must hold, because the canonical
  // form does not depend on the order in which members were written.
  json::Value reversed = serialize_plan_artifact(plan);
  std::reverse(reversed.as_object().members.begin(), reversed.as_object().members.end());
  EXPECT_EQ(*digest_plan_object(reversed), digest);

  // The edits cover different shapes: text inside an array, two plain members, and recovery_mode,
  // which goes from left out to present.
  const std::vector<std::function<void(ProviderPlan&)>> edits = {
      [](ProviderPlan& p) { p.effects[0] += "."; },
      [](ProviderPlan& p) { p.expires_at = "2030-01-01T00:00:00.001Z"; },
      [](ProviderPlan& p) { p.recovery_mode = "forward"; },
      [](ProviderPlan& p) { p.operation_id = "op-2"; },
  };
  for (const auto& edit : edits) {
    // A fresh copy for each edit, so that one change alone accounts for the new digest.
    ProviderPlan changed = plan;
    edit(changed);
    EXPECT_NE(*compute_plan_digest(changed), digest);
  }

  // Members beyond the thirty enter the digest of a handed-back object too.
  json::Value extended = serialize_plan_artifact(plan);
  // If unknown members were dropped before hashing, the digest would stay the same and the next
  // line would fail.
  extended.as_object().push("note", "x");
  EXPECT_NE(*digest_plan_object(extended), digest);
  // A floating-point number has no canonical spelling.
  extended.as_object().set("note", json::Value::from_double(1.5));
  // The refusal comes back as a failed result, so a caller holding an object from elsewhere has to
  // test it before dereferencing.
  EXPECT_FALSE(digest_plan_object(extended));
}

}  // namespace
}  // namespace tolo
