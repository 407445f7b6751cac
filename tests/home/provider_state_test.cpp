#include <gtest/gtest.h>

#include <functional>

#include "home/provider_state/state_file.hpp"
#include "platform/json/writer.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::Scratch;
constexpr std::string_view kStateFile = "OLVENT-TOLO-PROVIDER.json";
const std::string kDigest = "sha256:" + std::string(64, 'a');

ProviderState sample_state() {
  ProviderState s;
  s.provider_id = "tolo-setup-system";
  s.provider_version = "0.0.94";
  s.provider_build_digest = kDigest;
  s.harness_id = "tolo";
  s.canonical_target = "/t";
  s.target_identity_digest = kDigest;
  s.setup_stable_id = "starter";
  s.component_refs = {"skill:a", "skill:a"};
  s.operation_id = "op-1";
  s.target_precondition_digest = kDigest;
  s.native_ownership = {"AGENTS.md", "skills"};
  s.written_paths = {"skills/a/SKILL.md", "AGENTS.md"};
  s.backup_ref = "slot-000000000001";
  s.drift_state = DriftState::local_drift;
  return s;
}

// The sample record as an object, changed by `edit`, written as the file.
std::string state_text(const std::function<void(json::Object&)>& edit) {
  json::Value v = encode_provider_state(sample_state());
  edit(v.as_object());
  return json::to_compact(v);
}

TEST(ProviderStateFile, ReadRefusalsAndSchemas) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // empty: the read succeeds
    LoadedProviderState::Kind kind = LoadedProviderState::Kind::current;
    std::uint64_t schema = 4;
  };
  const std::string none = " declares no state_schema";
  const std::string mismatch = " is schema 4 but does not match it";
  std::string deep(129, '[');
  deep += std::string(129, ']');
  const std::vector<Case> cases = {
      {"not json", "{", " does not parse as JSON"},
      {"trailing", state_text([](auto&) {}) + " x", " does not parse as JSON"},
      {"too deep", "{\"state_schema\":4,\"x\":" + deep + "}", " does not parse as JSON"},
      {"empty object", "{}", none},
      {"array", "[4]", none},
      {"number", "4", none},
      {"schema string", R"({"state_schema":"4"})", none},
      {"schema negative", R"({"state_schema":-4})", none},
      {"schema fraction", R"({"state_schema":4.5})", none},
      {"schema 3", R"({"state_schema":3,"written_paths":7})", "", LoadedProviderState::Kind::other_schema, 3},
      {"schema 5", R"({"state_schema":5})", "", LoadedProviderState::Kind::other_schema, 5},
      {"schema 4 alone", R"({"state_schema":4})", mismatch},
      {"operation_id null", state_text([](auto& o) { o.set("operation_id", nullptr); }), mismatch},
      {"drift case", state_text([](auto& o) { o.set("drift_state", "Clean"); }), mismatch},
      {"protocol too big", state_text([](auto& o) { o.set("protocol_version", std::uint64_t{1} << 32); }), mismatch},
      {"list of numbers", state_text([](auto& o) { o.set("component_refs", json::Array{1}); }), mismatch},
      {"optional number", state_text([](auto& o) { o.set("bundle_digest", 1); }), mismatch},
      {"extra member", state_text([](auto& o) { o.push("later_member", json::Object{}); }), ""},
      {"optional missing or null", state_text([](auto& o) {
         o.erase("setup_version");
         o.set("bundle_digest", nullptr);
       }), ""},
  };
  for (const auto& c : cases) {
    Scratch home;
    home.write(kStateFile, c.content);
    auto loaded = read_provider_state(product_descriptor(), home.path());
    if (!c.message.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().code, ErrorCode::state_unavailable) << c.name;
      EXPECT_EQ(loaded.error().message, home.at(kStateFile) + c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().display();
    EXPECT_EQ(loaded->kind, c.kind) << c.name;
    EXPECT_EQ(loaded->schema, c.schema) << c.name;
  }
}

TEST(ProviderStateFile, AbsentAndUnreadable) {
  Scratch home;
  auto absent = read_provider_state(product_descriptor(), home.path());
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kind, LoadedProviderState::Kind::absent);

  // A directory or a FIFO in its place cannot be read; the FIFO must not
  // block the reader.
  for (bool fifo : {false, true}) {
    Scratch other;
    fifo ? other.fifo(kStateFile) : other.mkdir(kStateFile);
    auto loaded = read_provider_state(product_descriptor(), other.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, ErrorCode::state_unavailable);
    EXPECT_EQ(loaded.error().message, "cannot read " + other.at(kStateFile));
  }
}

TEST(ProviderStateFile, OptionalMembersDecodeAsNone) {
  Scratch home;
  home.write(kStateFile, state_text([](auto& o) {
               o.erase("setup_version");
               o.set("bundle_digest", nullptr);
             }));
  auto loaded = read_provider_state(product_descriptor(), home.path());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->current_state());
  EXPECT_FALSE(loaded->current_state()->setup_version);
  EXPECT_FALSE(loaded->current_state()->bundle_digest);
  EXPECT_EQ(loaded->current_state()->component_refs, (std::vector<std::string>{"skill:a", "skill:a"}));
}

TEST(ProviderStateFile, RecordedPathRefusals) {
  struct Case {
    std::vector<std::string> written;
    std::vector<std::string> owned;
    std::optional<std::string> backup_ref;
    std::string message;  // empty: accepted
  };
  const std::string bad = "invalid relative path in a durable record: ";
  const std::vector<Case> cases = {
      {{""}, {"skills"}, {}, bad + R"("")"},
      {{"/skills/a"}, {"skills"}, {}, bad + R"("/skills/a")"},
      {{"skills/"}, {"skills"}, {}, bad + R"("skills/")"},
      {{"skills//a"}, {"skills"}, {}, bad + R"("skills//a")"},
      {{"skills/./a"}, {"skills"}, {}, bad + R"("skills/./a")"},
      {{"skills/../a"}, {"skills"}, {}, bad + R"("skills/../a")"},
      {{"skills\\a"}, {"skills"}, {}, bad + R"("skills\\a")"},
      {{"skills/.a./..b"}, {"skills"}, {}, ""},
      // With a bad written path and a bad namespace, the written path is named.
      {{"skills/../x"}, {"../y"}, {}, bad + R"("skills/../x")"},
      {{"skills/a"}, {"."}, {}, bad + R"(".")"},
      {{"skills/a"}, {"skills"}, "slot-000000000012", ""},
      {{"skills/a"}, {"skills"}, "slot-00000000012", R"("slot-00000000012" is not a backup reference)"},
      // Outside input stays within the provider's surface: nothing outside
      // the owned namespaces, and no namespace the product does not declare.
      {{".tolo-setup-system/journal.json"}, {"skills"}, {}, bad + R"(".tolo-setup-system/journal.json")"},
      {{"auth.json"}, {"skills"}, {}, bad + R"("auth.json")"},
      {{"AGENTS.md"}, {"skills"}, {}, bad + R"("AGENTS.md")"},
      {{"skillsx/a"}, {"skills"}, {}, bad + R"("skillsx/a")"},
      {{"sessions/a"}, {"skills", "sessions"}, {}, bad + R"("sessions")"},
      {{"AGENTS.md", "themes/dark.json"}, {"AGENTS.md", "themes"}, {}, ""},
  };
  for (const auto& c : cases) {
    Scratch home;
    ProviderState s = sample_state();
    s.written_paths = c.written;
    s.native_ownership = c.owned;
    s.backup_ref = c.backup_ref;
    home.write(kStateFile, json::to_compact(encode_provider_state(s)));
    auto loaded = read_provider_state(product_descriptor(), home.path());
    if (c.message.empty()) {
      EXPECT_TRUE(loaded) << c.written[0] << ": " << loaded.error().display();
      continue;
    }
    ASSERT_FALSE(loaded) << c.written[0];
    EXPECT_EQ(loaded.error().code, ErrorCode::integrity_mismatch) << c.written[0];
    EXPECT_EQ(loaded.error().message, c.message);
  }
}

TEST(ProviderStateFile, WritesCanonicalJsonAndReadsItBack) {
  Scratch home;
  ProviderState s = sample_state();
  ASSERT_TRUE(write_provider_state(s, home.path(), kStateFile));
  const std::string d = kDigest;
  const std::string expected =
      R"({"artifact_digest":null,"backup_ref":"slot-000000000001","bundle_digest":null,"bundle_format":null,)"
      R"("canonical_target":"/t","component_refs":["skill:a","skill:a"],"drift_state":"local_drift",)"
      R"("harness_id":"tolo","native_ownership":["AGENTS.md","skills"],"operation_id":"op-1",)"
      R"("previous_verified_identity":null,"projection_profile_digest":null,"protocol_version":3,)"
      R"("provider_build_digest":")" + d + R"(","provider_id":"tolo-setup-system","provider_plan_digest":null,)"
      R"("provider_release_digest":null,"provider_version":"0.0.94","setup_definition_digest":null,)"
      R"("setup_stable_id":"starter","setup_version":null,"setup_version_passport_digest":null,"state_schema":4,)"
      R"("target_identity_digest":")" + d + R"(","target_precondition_digest":")" + d +
      R"(","written_paths":["skills/a/SKILL.md","AGENTS.md"]})";
  EXPECT_EQ(home.read(kStateFile), expected);

  auto loaded = read_provider_state(product_descriptor(), home.path());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->current_state());
  EXPECT_EQ(*loaded->current_state(), s);
}

}  // namespace
}  // namespace tolo
