/*
 * Checks that a bundle is accepted or refused for the right reason, at three depths. Plain
 * manifests built in memory go straight to the adaptation rules, and raw JSON text goes to the
 * identity check. Bundles written as archives in a temporary directory go through the full read
 * against a requested scope. Most tests are tables: one known good input, one change per row, and
 * the exact reason code and message expected. The messages are compared as whole strings, so
 * rewording one in the checker means changing its row here. The last two tests cover the lifetime
 * of a checked bundle and the answer given for an unusable provider profile.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "harness-runtime/src/wire/validate_bundle.hpp"
#include "platform/json/writer.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "storage/digest/digest.hpp"
#include "provider-v3/support/bundle_fixture.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

namespace fs = std::filesystem;

// Has the length of a SHA-256 digest in hex, in lower case. The "digest form" row below swaps in
// 64 capital letters and is refused, so the case matters.
const std::string kHex(64, 'c');

// The values form an adaptation the checker takes as canonical, so that a row can spoil one of
// them. The paths are stored in the order given; the caller must pass them strictly sorted.
bundle::ComponentAdaptationBinding adaptation(const std::string& id, std::vector<std::string> paths) {
  bundle::ComponentAdaptationBinding a;
  a.stable_id = id;
  a.version = "1";
  a.passport_digest = "sha256:" + kHex;
  a.adaptation_id = "adaptation_" + kHex;
  // The second value is the artifact's size. It is 1 because a size of 0 is refused, as the "size
  // 0" row shows.
  a.projection_artifact = {"sha256:" + kHex, 1};
  a.provider_component_kind = "skill";
  a.projection_kind = "native_files";
  a.member_paths = std::move(paths);
  return a;
}

bundle::BundleFile owned(const std::string& path, const std::string& owner) {
  bundle::BundleFile f;
  f.path = path;
  f.owner = owner;
  return f;
}

// The good starting point for the binding rules. Its parts must agree with each other: adaptations
// sorted by stable_id, paths sorted within each, and a profile scope that matches the manifest's
// own target scope.
bundle::Manifest bound_manifest() {
  bundle::Manifest m;
  m.projection_profile = bundle::ProjectionProfileBinding{"p", "sha256:" + kHex, "global"};
  m.component_adaptations = {adaptation("a", {"skills/a", "skills/b"}), adaptation("b", {"skills/c"})};
  // "skills/b" is declared by "a" but has no file here, and the manifest still passes. The rule is
  // that a file's owner and path must be a declared pair and that an adaptation owns at least one
  // file, not that each declared path is present.
  m.files = {owned("skills/a", "a"), owned("skills/c", "b")};
  return m;
}

TEST(ComponentAdaptations, BindingRules) {
  struct Case {
    std::string name;
    // Spoils a good manifest in place, aiming at a single rule.
    std::function<void(bundle::Manifest&)> bend;
    ReasonCode reason;
    std::string message;
  };
  // The last three rows break the match between files and adaptations in different ways. "foreign
  // owner" names an owner nobody declared. "idle adaptation" drops the file skills/c, so "b" owns
  // nothing. "undeclared pair" gives "a" the path skills/c, which is declared, but by "b". In
  // "adaptation id" the extra 0 makes 65 digits where 64 are expected.
  const std::vector<Case> cases = {
      {"no binding", [](auto& m) { m.projection_profile.reset(); }, ReasonCode::adaptation_binding_missing,
       "bundle v2 has no projection_profile"},
      {"no adaptations", [](auto& m) { m.component_adaptations.clear(); }, ReasonCode::adaptation_binding_missing,
       "bundle v2 has no component_adaptations"},
      {"no profile id", [](auto& m) { m.projection_profile->profile_id = ""; },
       ReasonCode::projection_profile_mismatch, "bundle v2's profile binding is incomplete or names another scope"},
      {"digest form", [](auto& m) { m.projection_profile->profile_digest = "sha256:" + std::string(64, 'C'); },
       ReasonCode::projection_profile_mismatch, "bundle v2's profile binding is incomplete or names another scope"},
      {"scope", [](auto& m) { m.target_scope = "user_root"; }, ReasonCode::projection_profile_mismatch,
       "bundle v2's profile binding is incomplete or names another scope"},
      {"same id", [](auto& m) { m.component_adaptations[1].stable_id = "a"; },
       ReasonCode::adaptation_binding_mismatch, "component_adaptations are not strictly sorted by stable_id"},
      {"size 0", [](auto& m) { m.component_adaptations[1].projection_artifact.size_bytes = 0; },
       ReasonCode::adaptation_binding_mismatch, "adaptation for \"b\" is not canonical"},
      {"adaptation id", [](auto& m) { m.component_adaptations[0].adaptation_id = "adaptation_" + kHex + "0"; },
       ReasonCode::adaptation_binding_mismatch, "adaptation for \"a\" is not canonical"},
      {"no paths", [](auto& m) { m.component_adaptations[1].member_paths.clear(); },
       ReasonCode::adaptation_binding_mismatch, "adaptation for \"b\" is not canonical"},
      {"bad path", [](auto& m) { m.component_adaptations[0].member_paths[1] = "/abs"; },
       ReasonCode::path_not_relative, "/abs is not relative"},
      {"unsorted paths", [](auto& m) { std::swap(m.component_adaptations[0].member_paths[0], m.component_adaptations[0].member_paths[1]); },
       ReasonCode::adaptation_binding_mismatch, "member_paths for a are not strictly sorted"},
      {"foreign owner", [](auto& m) { m.files[1].owner = "c"; }, ReasonCode::adaptation_binding_mismatch,
       "bundle files do not close over the declared component adaptations"},
      {"idle adaptation", [](auto& m) { m.files.pop_back(); }, ReasonCode::adaptation_binding_mismatch,
       "bundle files do not close over the declared component adaptations"},
      {"undeclared pair", [](auto& m) { m.files[0].path = "skills/c"; }, ReasonCode::adaptation_binding_mismatch,
       "bundle files do not close over the declared component adaptations"},
  };
  // Must hold first: if the unbent manifest were refused, the refusals below would say nothing
  // about the bends.
  ASSERT_TRUE(check_component_adaptations(bound_manifest()));
  for (const auto& c : cases) {
    // Built anew for each row, so one bend cannot leak into the next.
    bundle::Manifest m = bound_manifest();
    c.bend(m);
    auto result = check_component_adaptations(m);
    // Has to be an ASSERT, since the lines after it read the error, which exists only on a
    // refusal.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().reason, c.reason) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

// The length 15 counts the 14 characters of the prefix and the zero byte after them. Without an
// explicit length the string would end before that byte and the digest would differ.
TEST(ManifestIdentity, DigestOfTheManifestWithoutItsIdentity) {
  // Written out by hand: canonical order, no whitespace.
  const std::string expected = sha256_prefixed_hex(std::string("qarn:bundle:v1\0", 15) + R"({"a":1,"b":["\u001f",-2]})");
  // Same content as the canonical text, but with the keys out of order, a capital F in the escape,
  // and a bundle_digest member. That member is left out before hashing, and its value "x" is not
  // compared with the expected digest.
  EXPECT_TRUE(verify_manifest_identity(R"({"b":["\u001F",-2],"bundle_digest":"x","a":1})", expected));
  // Whitespace and a line break do not count, and neither does the lack of a bundle_digest.
  EXPECT_TRUE(verify_manifest_identity("{ \"a\" : 1 ,\n \"b\" : [ \"\\u001f\" , -2 ] }", expected));

  // The trailing text is found at column 9 because {"a":1} takes seven columns and the space the
  // eighth. The number 1.5 parses, but it has no canonical spelling to hash, so it is refused as a
  // digest mismatch and not as a bad format.
  const std::vector<std::tuple<std::string, ReasonCode, std::string>> refusals = {
      {R"({"a":2,"b":["\u001f",-2]})", ReasonCode::digest_mismatch,
       "the manifest does not hash to the identity it declares"},
      {"[1]", ReasonCode::unsupported_bundle_format, "bundle.json is not an object"},
      {R"({"a":1} {})", ReasonCode::unsupported_bundle_format,
       "bundle.json does not parse: trailing characters at line 1 column 9"},
      {R"({"a":1.5})", ReasonCode::digest_mismatch,
       "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here"},
  };
  for (const auto& [text, reason, message] : refusals) {
    auto result = verify_manifest_identity(text, expected);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().reason, reason) << text;
    EXPECT_EQ(result.error().message, message) << text;
  }
}

class BundleScopes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("tolo-bundle-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A bundle bound to `scope` with one component of `kind` owning `files`;
  // `bend` may change the manifest before it is sealed.
  BundleClaim bundle(const std::string& scope, test::Files files, const std::string& kind = "skill",
                     const std::function<void(json::Object&)>& bend = {}) {
    // Only "user_root" selects the profile of that scope. Other names, "project" and "team"
    // included, get the unscoped profile while the manifest still carries the name given, which is
    // how the scope refusals below are produced.
    const auto profile = select_projection_profile(
        product_descriptor(), scope == "user_root" ? std::optional(TargetScope::user_root) : std::nullopt);
    json::Object manifest = test::make_manifest(*profile, files, scope, kind);
    // Bending must come before sealing, so that the sealed archive carries the change.
    if (bend) bend(manifest);
    // The counter gives b1.zip, b2.zip and so on. The scope table builds its bundles before it
    // reads any of them, so a shared name would let a later one overwrite an earlier one.
    return test::write_and_claim(dir_ / ("b" + std::to_string(++count_) + ".zip"), test::seal_bundle(manifest, files));
  }

  fs::path dir_;
  int count_ = 0;
};

// Changes the kind in the first entry of the conversion report only, and leaves the kind of the
// adaptation as it was. The report and the adaptation are checked by different rules with
// different reasons. The string is captured by value, so the returned function does not depend on
// the argument's lifetime.
std::function<void(json::Object&)> entry_kind(const std::string& kind) {
  return [kind](json::Object& m) {
    m.find("conversion_report")->as_object().find("entries")->as_array()[0].as_object().set("component_type", kind);
  };
}

TEST_F(BundleScopes, ScopeSurfaceAndKindsFollowTheRequest) {
  const auto& d = product_descriptor();
  // No request at all is not the same as a request without a scope: a user_root bundle is accepted
  // under the first and refused under the second.
  const auto none = RequestedScope::none();
  const auto unscoped = RequestedScope::of(std::nullopt);
  const auto user_root = RequestedScope::of(TargetScope::user_root);
  const auto project = RequestedScope::of(TargetScope::project);
  const test::Files skill = {{"skills/demo/SKILL.md", "# demo\n"}};

  const BundleClaim user_root_bundle = bundle("user_root", skill);
  const BundleClaim global_bundle = bundle("global", skill);
  const std::string differs = "bundle v2's bound scope differs from the requested target scope";
  struct Case {
    std::string name;
    BundleClaim claim;
    RequestedScope requested;
    std::optional<ReasonCode> reason;  // none: accepted
    std::string message;
  };
  // "skills2/a.md" shows that sharing the leading letters of "skills" does not put a path inside
  // that namespace. In the kind rows the request decides how wide the check is: with none,
  // "instruction" passes for a user_root bundle because the product implements it somewhere, while
  // a user_root request refuses it.
  const std::vector<Case> cases = {
      {"user_root, none", user_root_bundle, none, {}, ""},
      {"user_root, user_root", user_root_bundle, user_root, {}, ""},
      {"user_root, unscoped", user_root_bundle, unscoped, ReasonCode::projection_profile_mismatch, differs},
      {"user_root, project", user_root_bundle, project, ReasonCode::projection_profile_mismatch, differs},
      {"global, none", global_bundle, none, {}, ""},
      {"global, unscoped", global_bundle, unscoped, {}, ""},
      {"global, user_root", global_bundle, user_root, ReasonCode::projection_profile_mismatch, differs},
      {"project has no profile of its own", bundle("project", skill), none, ReasonCode::projection_profile_mismatch,
       "bundle v2 was compiled for a different provider projection profile"},
      {"unknown scope", bundle("team", skill), none, ReasonCode::projection_profile_mismatch,
       "bundle v2 names unknown target scope \"team\""},
      {"other profile digest",
       bundle("global", skill, "skill",
              [](json::Object& m) {
                m.find("projection_profile")->as_object().set("profile_digest", "sha256:" + std::string(64, '0'));
              }),
       none, ReasonCode::projection_profile_mismatch,
       "bundle v2 was compiled for a different provider projection profile"},
      {"adaptation kind", bundle("user_root", skill, "instruction"), none, ReasonCode::adaptation_binding_mismatch,
       "adaptation for \"component-one\" names a kind outside the selected profile"},
      {"surface sibling", bundle("global", {{"skills2/a.md", "x"}}), none, ReasonCode::unsupported_native_surface,
       "the bundle writes \"skills2/a.md\", which is outside the surface tolo-setup-system owns"},
      {"surface namespace itself", bundle("global", {{"settings.json", "{}"}}, "setting"), unscoped, {}, ""},
      // Inside the surface, but a file where the home keeps a directory.
      {"directory namespace as a file", bundle("global", {{"skills", "x"}}), unscoped,
       ReasonCode::unsupported_native_surface,
       "skills is declared as a file, but skills is a directory of the agent's home; a bundle declares files "
       "beneath it"},
      // The surface rule speaks before the layout rule.
      {"outside and beneath a file", bundle("global", {{"AGENTS.md/x", "x"}, {"notes/a.md", "x"}}), none,
       ReasonCode::unsupported_native_surface,
       "the bundle writes \"notes/a.md\", which is outside the surface tolo-setup-system owns"},
      {"global surface, none", bundle("global", {{"AGENTS.md", "x"}}, "instruction"), none, {}, ""},
      {"hook, none", bundle("global", skill, "skill", entry_kind("hook")), none, ReasonCode::unsupported_component_kind,
       "the bundle declares component \"component-one\" as kind \"hook\", which tolo-setup-system does not "
       "implement"},
      {"hook, unscoped", bundle("global", skill, "skill", entry_kind("hook")), unscoped,
       ReasonCode::unsupported_component_kind,
       "the bundle declares component \"component-one\" as kind \"hook\", which tolo-setup-system does not "
       "implement at the global profile"},
      {"instruction, none", bundle("user_root", skill, "skill", entry_kind("instruction")), none, {}, ""},
      {"instruction, user_root", bundle("user_root", skill, "skill", entry_kind("instruction")), user_root,
       ReasonCode::unsupported_component_kind,
       "the bundle declares component \"component-one\" as kind \"instruction\", which tolo-setup-system does "
       "not implement at user_root"},
      {"empty kind is not checked", bundle("user_root", skill, "skill", entry_kind("")), user_root, {}, ""},
  };
  for (const auto& c : cases) {
    auto result = read_and_check_bundle(d, c.claim, c.requested);
    if (!c.reason) {
      // The error is read only when the expectation fails, because gtest evaluates the streamed
      // message only then.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().reason, c.reason) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST_F(BundleScopes, CheckedBundleKeepsTheBytesItViews) {
  const test::Files files = {{"skills/demo/SKILL.md", "# demo\n"}, {"skills/demo/run.sh", "#!/bin/sh\n"}};
  const BundleClaim claim = bundle("global", files);
  // Declared outside the block so that it is still there after the result it was copied from is
  // destroyed.
  std::optional<CheckedBundle> kept;
  {
    auto checked = read_and_check_bundle(product_descriptor(), claim, RequestedScope::none());
    ASSERT_TRUE(checked) << checked.error().message;
    kept = *checked;  // a copy outlives the original
  }
  EXPECT_EQ(kept->passport.stable_id, "01JFIXTUREPASSPORT00000000");
  EXPECT_EQ(kept->passport.version, "2.0.0");
  ASSERT_EQ(kept->files.size(), 2u);
  // Files come in byte order of their paths, where the capital S of SKILL.md sorts before the r of
  // run.sh.
  EXPECT_EQ(kept->files.begin()->first, "skills/demo/SKILL.md");
  // Read after the original is gone, so the copy itself must keep the underlying bytes alive.
  EXPECT_EQ(kept->files.at("skills/demo/SKILL.md").bytes, "# demo\n");
  // The mode is not guessed from the content: a file that starts with a shell line is still 0644.
  EXPECT_EQ(kept->files.at("skills/demo/run.sh").mode, 0644u);
  EXPECT_EQ(kept->manifest.bundle_digest, claim.bundle_digest);
}

// validate-bundle answers even when the provider's own profile declaration
// cannot be built: the bundle is then not acceptable in its format.
TEST_F(BundleScopes, DeclarationErrorsAreAnsweredNotRaised) {
  const test::Files skill = {{"skills/demo/SKILL.md", "# demo\n"}};
  const BundleClaim claim = bundle("user_root", skill);
  // A copy, so the product's own descriptor stays intact for other tests.
  HarnessDescriptor broken = product_descriptor();
  // Only the empty list of component kinds is at fault; the rest is borrowed from the first real
  // profile. It must be built before scoped_profiles is replaced below.
  const ProjectionProfileDeclaration no_kinds{"tolo/broken/1", {}, broken.scoped_profiles[0].projection_kinds,
                                              broken.scoped_profiles[0].native_namespaces, TargetScope::user_root};
  // A span points at no_kinds and does not copy it, so that local has to live until the call below
  // has returned.
  broken.scoped_profiles = std::span(&no_kinds, 1);
  const json::Value answer = run_validate_bundle(broken, request::ValidateBundle{"/nonexistent", claim});
  // Compared as text, so the order of the members is checked too. The doubled braces are how fmt
  // writes a literal brace.
  EXPECT_EQ(json::to_compact(answer),
            fmt::format(R"({{"bundle_format":"qarn-bundle/2","bundle_digest":"{}","artifact_digest":"{}",)"
                        R"("bundle_size":{},"rejected":true,"reason":"unsupported_bundle_format",)"
                        R"("detail":"a projection profile must declare at least one component_kinds"}})",
                        claim.bundle_digest, claim.artifact_digest, claim.bundle_size));
}

}  // namespace
}  // namespace tolo
