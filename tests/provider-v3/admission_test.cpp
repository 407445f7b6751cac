/*
 * Tests the admission of a configuration plan at apply: which plans are refused, with what reason
 * code and exact message, and what an admitted plan hands on. The fixture makes a target and a
 * bundle in a scratch directory, plan_for turns a valid draft into plan JSON, and small helpers
 * then change or drop single members of that JSON. admit presents the result together with the
 * facts of this apply (target, release, bundle claim, prefix) at a fixed time, so no outcome
 * depends on the clock. A plan and an apply agree by default, and each refusal comes from a
 * disagreement that its case puts in.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "provider-v3/support/plan_fixture.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "provider-v3/src/plan/admission.hpp"
#include "provider-v3/src/plan/expiry.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

// Goes into each plan that plan_for builds and is also the default release of admit, so the two
// match unless a case passes another one.
constexpr std::string_view kRelease = "sha256:release";
// The cases compare whole messages, so this must stay the exact opening of the text that admission
// gives for a plan that does not match the apply.
const std::string kStale = "forward configuration requires the original bound plan and unchanged owned state";
// The same, naming the member of the plan that is not this apply's.
std::string differs(std::string_view member) {
  return fmt::format("{}; the plan's {} differs from this apply's", kStale, member);
}
// The first file is 7 bytes long, a size that the "other member" case of the remove test writes
// out by hand; change both together.
const test::Files kTwoFiles = {{"skills/demo/SKILL.md", "# demo\n"}, {"skills/demo/run.sh", "echo hi\n"}};

// Every test gets a fresh instance, and so its own target directory and bundle.
class Admission : public ::testing::Test {
 protected:
  // target_ and claim_ are read both when a plan is built and when it is admitted, which is what
  // makes the two sides agree.
  void SetUp() override {
    scratch_.mkdir("target");
    target_ = scratch_.at("target");
    claim_ = test::write_bundle(scratch_, kTwoFiles);
  }

  // The plan object plan-operation would make for this target and release.
  json::Value plan_for(Operation operation, const std::function<void(PlanDraft&)>& edit = {}) const {
    // valid_draft supplies a complete draft, and the lines below overwrite what admission compares
    // with this apply. The build digest is computed from the same descriptor that admit passes, so
    // it holds for whatever build runs the test.
    PlanDraft draft = test::valid_draft(operation);
    draft.canonical_target = target_;
    draft.provider_build_digest = *compute_provider_build_digest(product_descriptor());
    draft.provider_release_digest = std::string(kRelease);
    if (operation == Operation::install || operation == Operation::replace) draft.bundle = plan_bundle_of(claim_);
    // Runs after the defaults are in place, so an edit can override them, but before
    // check_and_build_plan, so the edited draft must still be one that can be built. Plans that
    // break that rule are made from the finished JSON with the helpers below.
    if (edit) edit(draft);
    return serialize_plan_artifact(*check_and_build_plan(std::move(draft)));
  }

  ProtocolResult<AdmittedPlan> admit(const json::Value& plan, const std::optional<BundleClaim>& claim = std::nullopt,
                                     const std::optional<std::string>& prefix = std::nullopt,
                                     std::string_view release = kRelease) const {
    // The clock stands at 2029-06-01T00:00:00.000Z, so the "expired" case, which ends at
    // 2029-05-31T23:59:59.999Z, is late by one millisecond. "sha256:given" is not the digest of
    // any plan here, and plans are admitted all the same: this step carries the digest into
    // plan_digest and does not check it against the plan.
    return admit_configuration_plan_at(product_descriptor(), plan,
                                       AdmissionRequest{target_, "sha256:given", release, claim, prefix},
                                       parse_expiry_timestamp("2029-06-01T00:00:00.000Z").value());
  }

  test::Scratch scratch_;
  std::string target_;
  BundleClaim claim_;
};

// Takes the plan by value, so one base plan can serve many cases. It works on the finished JSON
// and can therefore put in a null, a wrong type or an unknown member that a typed draft could not
// hold.
json::Value with(json::Value plan, std::string_view key, json::Value value) {
  plan.as_object().set(std::string(key), std::move(value));
  return plan;
}

// A dropped member and a null one are different inputs; the refusal table tries both forms for
// backup_ref and expects the same answer.
json::Value without(json::Value plan, std::string_view key) {
  plan.as_object().erase(key);
  return plan;
}

// Gives the end_state member its well-formed shape; the cases with an unreadable end_state write
// raw JSON instead.
json::Value end_states(std::vector<EndState> states) {
  json::Array items;
  for (const auto& s : states) items.push_back(serialize_end_state(s));
  return items;
}

// The answers fall into groups. A member that can be read but disagrees with this apply is stale;
// a required member that is absent, null or of the wrong type is provider_unavailable and reported
// as missing; an operation or prefix that does not fit is unsupported_operation. The bundle member
// shows the border: null in an install plan is a readable value that differs from the claim, while
// text in its place counts as missing.
TEST_F(Admission, RefusalsBeforeAnyEffect) {
  struct Case {
    const char* name;
    json::Value plan;
    std::optional<BundleClaim> claim;
    std::optional<std::string> prefix;
    std::string_view release = kRelease;
    ReasonCode reason;
    std::string message;
  };
  // The other target is a real directory, so that case is refused for the difference and not for a
  // path that does not exist.
  scratch_.mkdir("elsewhere");
  const BundleClaim other = test::write_bundle(scratch_, {{"skills/other/SKILL.md", "# other\n"}});
  // Same bundle and same digests with one byte more claimed, so a comparison by digest alone would
  // let it pass.
  BundleClaim resized = claim_;
  resized.bundle_size += 1;
  const auto install = plan_for(Operation::install);
  const auto backup = plan_for(Operation::backup);
  const auto patch = plan_for(Operation::patch_instruction_region);
  const auto restore = plan_for(Operation::restore);
  const auto missing = [](std::string_view member) { return "the plan artifact has no " + std::string(member); };
  // Some rows also fix which fault is reported first or how strict a check is. The "instruction
  // path" row lacks instruction_text as well, yet its message names the path. protocol_version as
  // the float 3.0 is refused, so the type counts and not just the number. "frob" is unknown to the
  // protocol, while launch is known but not declared by this provider, hence two messages under
  // one reason code. backup_ref is checked for its type even in a backup plan, which restores
  // nothing.
  const std::vector<Case> cases = {
      {"unknown operation", with(backup, "operation", "frob"), {}, {}, kRelease, ReasonCode::unsupported_operation,
       "\"frob\" is not an operation this protocol defines"},
      {"expired", with(backup, "expires_at", "2029-05-31T23:59:59.999Z"), {}, {}, kRelease, ReasonCode::stale,
       "this plan expired before it was applied; no effect was made"},
      {"prefix", backup, {}, "/opt/p", kRelease, ReasonCode::unsupported_operation,
       "backup configures a target and installs no program, so --prefix /opt/p means nothing to it"},
      {"another target", with(backup, "canonical_target", scratch_.at("elsewhere")), {}, {}, kRelease,
       ReasonCode::stale, differs("canonical_target")},
      {"another provider", with(backup, "provider_id", "other-provider"), {}, {}, kRelease, ReasonCode::stale,
       differs("provider_id")},
      {"another provider version", with(backup, "provider_version", "0.0.93"), {}, {}, kRelease, ReasonCode::stale,
       differs("provider_version")},
      {"another build", with(backup, "provider_build_digest", test::kDigestA), {}, {}, kRelease, ReasonCode::stale,
       differs("provider_build_digest")},
      {"another format", with(backup, "format", "qarn-provider-plan/2"), {}, {}, kRelease, ReasonCode::stale,
       differs("format")},
      {"protocol as a float", with(backup, "protocol_version", json::Value::from_double(3.0)), {}, {}, kRelease,
       ReasonCode::stale, differs("protocol_version")},
      {"another release", backup, {}, {}, "sha256:other-release", ReasonCode::stale,
       differs("provider_release_digest")},
      {"install without a bundle", install, {}, {}, kRelease, ReasonCode::unsupported_bundle_format,
       "install arrives as a bundle, and none was named"},
      {"install with another bundle", install, other, {}, kRelease, ReasonCode::stale, differs("bundle")},
      {"install with another claimed size", install, resized, {}, kRelease, ReasonCode::stale, differs("bundle")},
      {"install planned without a bundle", with(install, "bundle", nullptr), claim_, {}, kRelease, ReasonCode::stale,
       differs("bundle")},
      {"launch", plan_for(Operation::backup, [](PlanDraft& d) { d.operation = Operation::launch; }), {}, {}, kRelease,
       ReasonCode::unsupported_operation, "launch is not declared by this provider"},
      {"instruction path", without(with(patch, "instruction_path", "CLAUDE.md"), "instruction_text"), {}, {},
       kRelease, ReasonCode::provider_unavailable,
       "the plan artifact names instruction path \"CLAUDE.md\", not the \"AGENTS.md\" this provider declares"},
      {"observed digest null", with(patch, "instruction_observed_digest", nullptr), {}, {}, kRelease,
       ReasonCode::provider_unavailable, "the plan artifact has no instruction_observed_digest"},
      {"observed presence text", with(patch, "instruction_observed_present", "true"), {}, {}, kRelease,
       ReasonCode::provider_unavailable, "the plan artifact has no instruction_observed_present"},
      {"no operation id", without(backup, "operation_id"), {}, {}, kRelease, ReasonCode::provider_unavailable,
       "the plan artifact has no operation_id"},
      {"no expected digest", without(backup, "expected_target_digest"), {}, {}, kRelease,
       ReasonCode::provider_unavailable, "the plan artifact has no expected_target_digest"},
      // A member plan-operation always writes, stripped or retyped and the
      // digest recomputed: never read as if it had not been planned.
      {"restore without its slot", without(restore, "backup_ref"), {}, {}, kRelease,
       ReasonCode::provider_unavailable, missing("backup_ref")},
      {"restore with a null slot", with(restore, "backup_ref", nullptr), {}, {}, kRelease,
       ReasonCode::provider_unavailable, missing("backup_ref")},
      {"restore without its digest", without(restore, "restore_target_digest"), {}, {}, kRelease,
       ReasonCode::provider_unavailable, missing("restore_target_digest")},
      {"restore digest as a number", with(restore, "restore_target_digest", 7), {}, {}, kRelease,
       ReasonCode::provider_unavailable, missing("restore_target_digest")},
      {"backup naming a slot number", with(backup, "backup_ref", 1), {}, {}, kRelease,
       ReasonCode::provider_unavailable, missing("backup_ref")},
      {"no effects", without(backup, "effects"), {}, {}, kRelease, ReasonCode::provider_unavailable,
       missing("effects")},
      {"an effect that is no text", with(backup, "effects", json::Array{json::Value(1)}), {}, {}, kRelease,
       ReasonCode::provider_unavailable, missing("effects")},
      {"no platform", with(backup, "platform", nullptr), {}, {}, kRelease, ReasonCode::provider_unavailable,
       missing("platform")},
      {"no profile digest", without(backup, "projection_profile_digest"), {}, {}, kRelease,
       ReasonCode::provider_unavailable, missing("projection_profile_digest")},
      {"bundle as text", with(backup, "bundle", "bundle.zip"), {}, {}, kRelease, ReasonCode::provider_unavailable,
       missing("bundle")},
      {"no permission profile", without(backup, "permission_profile"), {}, {}, kRelease,
       ReasonCode::provider_unavailable, missing("permission_profile")},
  };
  for (const auto& c : cases) {
    auto admitted = admit(c.plan, c.claim, c.prefix, c.release);
    // Stops at the first plan that is wrongly admitted, because there is no error to read after
    // that.
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_EQ(admitted.error().reason, c.reason) << c.name;
    EXPECT_EQ(admitted.error().rendered(), c.message) << c.name;
  }
}

// The expected setup id, version and component list are set nowhere in this test: they are those
// of the bundle that the fixture writes, so admission has to open the bundle to learn them. The
// format and the two digests come from the claim.
TEST_F(Admission, InstallCarriesTheBundleAndItsSetupFacts) {
  auto admitted = admit(plan_for(Operation::install), claim_);
  ASSERT_TRUE(admitted) << admitted.error().message;
  // get_if gives null when the kind is another alternative, so the next check guards the reads
  // through kind.
  const auto* kind = std::get_if<apply_kind::Bundle>(&admitted->kind);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->bundle.files.size(), 2u);
  // The bytes are already in memory at admission, keyed by their path in the target and not by the
  // path of the bundle member.
  EXPECT_EQ(kind->bundle.files.at("skills/demo/SKILL.md").bytes, "# demo\n");
  const auto& facts = admitted->setup_facts;
  EXPECT_EQ(facts.bundle_format, claim_.bundle_format);
  EXPECT_EQ(facts.bundle_digest, claim_.bundle_digest);
  EXPECT_EQ(facts.artifact_digest, claim_.artifact_digest);
  EXPECT_EQ(facts.setup_stable_id, "01JFIXTUREPASSPORT00000000");
  EXPECT_EQ(facts.setup_version, "2.0.0");
  EXPECT_EQ(facts.component_refs, std::vector<std::string>{"component-one"});
  // Admission writes nothing, so there are no paths to report yet.
  EXPECT_TRUE(facts.written_paths.empty());
  EXPECT_EQ(admitted->operation_id, "op-1");
  EXPECT_EQ(admitted->plan_digest, "sha256:given");
  EXPECT_EQ(admitted->expected_target_digest, test::kDigestA);
  EXPECT_EQ(admitted->target.canonical_path, target_);
  EXPECT_EQ(admitted->operation, Operation::install);

  // The claim's members may come in any order inside the plan.
  json::Value reordered = plan_for(Operation::install);
  auto& members = reordered.as_object().find("bundle")->as_object().members;
  // Reversing the stored list changes nothing but the order, so a comparison of the serialized
  // text would refuse this plan while a lookup by name accepts it.
  std::reverse(members.begin(), members.end());
  EXPECT_TRUE(admit(reordered, claim_));
}

// Shows which alternative of the kind variant an operation becomes, and which unexpected input is
// passed over instead of refused.
TEST_F(Admission, KindsAndLenientMembers) {
  auto restore = admit(plan_for(Operation::restore));
  ASSERT_TRUE(restore) << restore.error().message;
  // std::get throws when the variant holds another alternative, so this checks the kind along with
  // the value.
  EXPECT_EQ(std::get<apply_kind::Restore>(restore->kind).backup_ref, "slot-000000000001");
  EXPECT_EQ(std::get<apply_kind::Restore>(restore->kind).restore_target_digest, test::kDigestA);
  // Members beyond those a plan defines are bound by the digest alone.
  EXPECT_TRUE(admit(with(plan_for(Operation::backup), "comment", json::Array{})));

  // The spelling is matched with its case: "User_Root" is not user_root and is read as no scope at
  // all, without a refusal. The provider command line is stricter and refuses a scope it does not
  // know.
  auto scoped = admit(with(plan_for(Operation::reset), "target_scope", "User_Root"));
  ASSERT_TRUE(scoped);
  EXPECT_FALSE(scoped->target_scope);
  EXPECT_TRUE(std::holds_alternative<apply_kind::Reset>(scoped->kind));
  EXPECT_EQ(admit(plan_for(Operation::backup, [](PlanDraft& d) { d.target_scope = TargetScope::user_root; }))
                ->target_scope,
            TargetScope::user_root);

  auto detach = admit(plan_for(Operation::detach_instruction_region));
  ASSERT_TRUE(detach);
  const auto& region = std::get<apply_kind::DetachInstructionRegion>(detach->kind);
  EXPECT_EQ(region.instruction_path, "AGENTS.md");
  EXPECT_EQ(region.instruction_text, "text");
  EXPECT_EQ(region.observed_digest, test::kDigestA);
  EXPECT_TRUE(region.observed_present);
  // A bundle named for an operation that reads none is not read.
  EXPECT_TRUE(admit(plan_for(Operation::backup), test::write_bundle(scratch_, kTwoFiles, "global",
                                                                     [](json::Object& m) { m.set("harness_id", "x"); })));
}

// End states say of each path whether it ends up removed or holding given bytes. Once any path
// keeps bytes, the apply must name a bundle with the same number of files, and each kept path must
// match in path, bundle member and digest. When no path keeps bytes, naming a bundle is itself
// refused.
TEST_F(Admission, RemoveEndStatesAgainstTheBundleNamedAtApply) {
  // The bundle stores a target path under "files/". The "other member" case leaves out that prefix
  // but keeps the right digest and size, so the member path is all that is wrong there.
  const auto final_state = [](const std::string& path, const std::string& bytes) {
    return end_state_final_bytes(path, "files/" + path, sha256_prefixed_hex(bytes), bytes.size());
  };
  const auto remove_leaving = [&](std::vector<EndState> states) {
    return with(plan_for(Operation::remove), "end_state", end_states(std::move(states)));
  };
  // Three end states fit a bundle of two files, because the removed path is not counted.
  const auto both = remove_leaving({end_state_removed("prompts/old.md"), final_state("skills/demo/SKILL.md", "# demo\n"),
                                    final_state("skills/demo/run.sh", "echo hi\n")});
  auto admitted = admit(both, claim_);
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(std::get<apply_kind::RemoveWithEndStates>(admitted->kind).bundle.files.size(), 2u);
  EXPECT_EQ(admitted->setup_facts.bundle_digest, claim_.bundle_digest);
  // The same bundle gave an install its setup id; a remove takes over the digests of the claim but
  // leaves the setup's identity unset.
  EXPECT_FALSE(admitted->setup_facts.setup_stable_id);

  const auto removed_only = remove_leaving({end_state_removed("prompts/old.md")});
  // With nothing left behind the kind is plain Remove, whether the plan lists removed paths or
  // comes straight from the valid draft.
  EXPECT_TRUE(std::holds_alternative<apply_kind::Remove>(admit(removed_only)->kind));
  EXPECT_TRUE(std::holds_alternative<apply_kind::Remove>(admit(plan_for(Operation::remove))->kind));

  const test::Files three = {{"skills/a/SKILL.md", "a"}, {"skills/b/SKILL.md", "b"}, {"skills/c/SKILL.md", "c"}};
  // Two of these three files are planned with correct bytes, so in the "fewer files" case nothing
  // but the count can give the refusal.
  const BundleClaim claim_three = test::write_bundle(scratch_, three);
  struct Case {
    const char* name;
    json::Value plan;
    std::optional<BundleClaim> claim;
    ReasonCode reason;
    std::string message;
  };
  // The "undeclared path" row keeps 1 file against a bundle of 2, and its message names the path
  // and not the count: every kept path is matched before the totals are compared.
  const std::vector<Case> cases = {
      {"removed only, bundle named", removed_only, claim_, ReasonCode::unsupported_operation,
       "this remove plan leaves no bytes behind, so a bundle named at apply was never authorized; plan the removal "
       "with the bundle"},
      {"surviving bytes, no bundle", both, std::nullopt, ReasonCode::unsupported_bundle_format,
       "this remove was planned with surviving bytes, and no bundle was named to carry them"},
      {"fewer files than the bundle",
       remove_leaving({final_state("skills/a/SKILL.md", "a"), final_state("skills/b/SKILL.md", "b")}), claim_three,
       ReasonCode::digest_mismatch, "the plan leaves 2 files behind and the bundle carries 3; no effect was made"},
      {"other bytes",
       remove_leaving({final_state("skills/demo/SKILL.md", "# changed\n"), final_state("skills/demo/run.sh", "echo hi\n")}),
       claim_, ReasonCode::digest_mismatch,
       "the plan leaves \"skills/demo/SKILL.md\" at bytes the bundle named for apply does not carry; no effect was made"},
      {"other member",
       remove_leaving({end_state_final_bytes("skills/demo/SKILL.md", "skills/demo/SKILL.md",
                                             sha256_prefixed_hex("# demo\n"), 7),
                       final_state("skills/demo/run.sh", "echo hi\n")}),
       claim_, ReasonCode::digest_mismatch,
       "the plan leaves \"skills/demo/SKILL.md\" at bytes the bundle named for apply does not carry; no effect was made"},
      {"undeclared path", remove_leaving({final_state("skills/x/SKILL.md", "a")}), claim_, ReasonCode::digest_mismatch,
       "the plan leaves \"skills/x/SKILL.md\" at bytes the bundle named for apply does not carry; no effect was made"},
      {"unreadable end states", with(plan_for(Operation::remove), "end_state", 5), std::nullopt,
       ReasonCode::provider_unavailable,
       "the approved plan's end_state member cannot be read: invalid type: integer `5`, expected a sequence"},
      {"end state without path", with(plan_for(Operation::remove), "end_state", json::Array{json::Object{}}),
       std::nullopt, ReasonCode::provider_unavailable,
       "the approved plan's end_state member cannot be read: missing field `path`"},
  };
  for (const auto& c : cases) {
    auto refused = admit(c.plan, c.claim);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().reason, c.reason) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace tolo
