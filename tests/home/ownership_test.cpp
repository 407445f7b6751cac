/*
 * Checks how a home's ownership statement is derived from two sources: the paths recorded in the
 * provider state and the record of configuration members written into shared files. A written path
 * without a member record is owned whole, and one with a record is a contribution limited to the
 * listed keys. When the sources disagree or cannot be read, the answer is JSON null for the whole
 * statement, not a partial list. The last test feeds real writes through the same derivation.
 */
#include <gtest/gtest.h>

#include "home/provider_state/recorded_paths.hpp"
#include "model/harness_descriptor.hpp"
#include "home/written_fields/configuration_ownership.hpp"
#include "home/written_fields/declared_files.hpp"
#include "platform/json/writer.hpp"
#include "support/scratch.hpp"
#include "home/support/target_fixture.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::managed_state;
using test::recorded_in;
using test::Scratch;

constexpr std::string_view kOwnershipRecord = ".tolo-setup-system/written-fields.json";
const HarnessDescriptor& od = product_descriptor();

// The entry expected for a path owned as a whole. The path is pasted in unescaped, so it suits
// only paths that need no JSON escaping.
std::string whole(const std::string& path) {
  return R"({"path":")" + path + R"(","ownership":"whole","parser_id":null,"ownership_keys":[]})";
}

// An empty array means that nothing is owned, while null means that no statement can be made. One
// bad path or key turns the whole result into null, so valid neighbours are not reported either.
TEST(ConfigurationOwnership, DerivationCases) {
  struct Case {
    std::string name;
    std::optional<std::string> record;          // none: no record file
    std::vector<std::string> written;           // the state's written paths
    std::string expected;                       // compact JSON of the result
    // Runs on the finished state just before it is wrapped, so a case can spoil one field and
    // leave the rest valid.
    std::function<void(ProviderState&)> edit{};  // changes to the state
    // Leaves the loaded state as it is constructed by default; `written` and `edit` then have no
    // effect.
    bool no_state = false;
  };
  // Results are sorted by path and keys are sorted within an entry: "z","a","m" comes out as
  // "a","m","z". The parser follows the extension, with .json and .jsonc giving json/1 and .toml
  // giving toml/1; .yaml and the upper-case .JSON give null. The long path is 7 + 4090 = 4097
  // bytes, and U+0085 is a control character outside ASCII.
  const std::vector<Case> cases = {
      {"no state, no record", std::nullopt, {}, "[]", {}, true},
      {"no state, a record", R"({"settings.json":["a"]})", {}, "null", {}, true},
      {"whole and contribution",
       R"({"themes/t.toml":["z","a","m"],"settings.json":["model"]})",
       {"skills/a/SKILL.md", "themes/t.toml", "settings.json"},
       "[" R"({"path":"settings.json","ownership":"contribution","parser_id":"json/1","ownership_keys":["model"]},)" +
           whole("skills/a/SKILL.md") +
           R"(,{"path":"themes/t.toml","ownership":"contribution","parser_id":"toml/1","ownership_keys":["a","m","z"]}])"},
      {"jsonc contribution", R"({"themes/x.jsonc":["k"]})", {"themes/x.jsonc"},
       R"([{"path":"themes/x.jsonc","ownership":"contribution","parser_id":"json/1","ownership_keys":["k"]}])"},
      {"entry keeping the user's values",
       R"({"settings.json":{"keys":["theme","model"],"earlier_values":{"model":"1"},"existed_before":true}})",
       {"settings.json"},
       R"([{"path":"settings.json","ownership":"contribution","parser_id":"json/1","ownership_keys":["model","theme"]}])"},
      {"entry naming a member twice", R"({"settings.json":{"keys":["a"],"keys":["a"]}})", {"settings.json"}, "null"},
      {"no record file", std::nullopt, {"AGENTS.md"}, "[" + whole("AGENTS.md") + "]"},
      {"same path twice", R"({"settings.json":["a"],"settings.json":["a"]})", {"settings.json"}, "null"},
      {"trailing text", R"({"settings.json":["a"]} x)", {"settings.json"}, "null"},
      {"top-level array", R"([])", {"settings.json"}, "null"},
      {"record names an unrecorded path", R"({"themes/x.json":["a"]})", {"settings.json"}, "null"},
      {"empty key list", R"({"settings.json":[]})", {"settings.json"}, "null"},
      {"key twice", R"({"settings.json":["a","a"]})", {"settings.json"}, "null"},
      {"empty key", R"({"settings.json":[""]})", {"settings.json"}, "null"},
      {"key with a tab", R"({"settings.json":["a\tb"]})", {"settings.json"}, "null"},
      {"key with U+0085", R"({"settings.json":["a\u0085"]})", {"settings.json"}, "null"},
      {"key of 256 bytes", R"({"settings.json":[")" + std::string(256, 'k') + R"("]})", {"settings.json"}, "null"},
      {"upper-case JSON extension", R"({"themes/x.JSON":["a"]})", {"themes/x.JSON"}, "null"},
      {"yaml extension", R"({"themes/x.yaml":["a"]})", {"themes/x.yaml"}, "null"},
      {"colon in a written path", std::nullopt, {"skills/a:b"}, "null"},
      {"written path of 4097 bytes", std::nullopt, {"skills/" + std::string(4090, 'p')}, "null"},
      {"duplicate written path", std::nullopt, {"AGENTS.md", "AGENTS.md"}, "null"},
      {"another provider", std::nullopt, {"AGENTS.md"}, "null", [](ProviderState& s) { s.provider_id = "other"; }},
      {"another harness", std::nullopt, {"AGENTS.md"}, "null", [](ProviderState& s) { s.harness_id = "other"; }},
      {"target with a trailing slash", std::nullopt, {"AGENTS.md"}, "null",
       [](ProviderState& s) { s.canonical_target += "/"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch t;
    // A case without a record leaves the file missing, which differs from an empty record such as
    // "[]".
    if (c.record) t.write(kOwnershipRecord, *c.record);
    LoadedProviderState loaded;
    if (!c.no_state) {
      ProviderState state = managed_state(t.path(), c.written);
      if (c.edit) c.edit(state);
      loaded = LoadedProviderState::current(std::move(state));
    }
    EXPECT_EQ(json::to_compact(derive_configuration_ownership(od, t.path(), loaded)), c.expected);
  }
}

TEST(ConfigurationOwnership, OtherSchemaUnreadableRecordAndPathCount) {
  Scratch t;
  // A state of another schema gives null even in an empty home, because its written paths cannot
  // be relied on.
  EXPECT_TRUE(derive_configuration_ownership(od, t.path(), LoadedProviderState::other(3)).is_null());

  // A record that is a link is not read; the statement cannot be trusted.
  Scratch elsewhere;
  elsewhere.write("r.json", "{}");
  t.symlink(elsewhere.at("r.json"), kOwnershipRecord);
  // With neither state nor record the answer would be an empty array, so null shows that the link
  // was noticed and not taken for a missing record.
  EXPECT_TRUE(derive_configuration_ownership(od, t.path(), LoadedProviderState::absent_file()).is_null());

  // 8192 recorded paths are accepted, 8193 are ambiguous.
  for (std::size_t count : {std::size_t{8192}, std::size_t{8193}}) {
    Scratch h;
    std::vector<std::string> written;
    std::string record = "{";
    // Builds the path list and the record together so that they agree; a path in one and not the
    // other could give null for a different reason than the count. The text starts
    // {"themes/t0.json":["k"],"themes/t1.json":["k"].
    for (std::size_t i = 0; i < count; ++i) {
      written.push_back("themes/t" + std::to_string(i) + ".json");
      record += (i ? ",\"" : "\"") + written.back() + "\":[\"k\"]";
    }
    h.write(kOwnershipRecord, record + "}");
    json::Value result =
        derive_configuration_ownership(od, h.path(), LoadedProviderState::current(managed_state(h.path(), written)));
    if (count == 8192) {
      ASSERT_TRUE(result.is_array());
      EXPECT_EQ(result.as_array().size(), 8192u);
    } else {
      // One path over the limit withdraws the whole statement; it is not cut down to the first
      // 8192 paths.
      EXPECT_TRUE(result.is_null());
    }
  }
}

TEST(ConfigurationOwnership, RecordedPathRule) {
  // A single name may be 255 bytes long, and the refusals below start at 256. A leading dot is
  // accepted as long as the name is not just ".".
  for (const std::string& path : std::vector<std::string>{"a", "skills/a/SKILL.md", ".hidden/x", std::string(255, 'n')})
    EXPECT_TRUE(valid_recorded_path(path)) << path;
  // The bytes c2 9f are the UTF-8 form of the control character U+009F, refused like DEL. Empty,
  // "." and ".." components are refused wherever they stand, which covers leading, trailing and
  // doubled slashes.
  for (const std::string& path : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "a:b", "a\\b", "a\x7f", "a\xc2\x9f",
                                 std::string(256, 'n'), "a/" + std::string(4095, 'n')})
    EXPECT_FALSE(valid_recorded_path(path)) << path;
}

TEST(ConfigurationOwnership, RoundTripThroughDeclaredFileWrites) {
  Scratch t;
  DeclaredFileSet files;
  files["settings.json"] = {R"({"theme":"dark","model":"m"})", 0644};
  files["skills/a/SKILL.md"] = {"skill", 0644};
  files["AGENTS.md"] = {"text\n", 0644};
  // The write returns the paths it wrote and leaves the member record in the home. Both are needed
  // below: the paths go into the state, and the derivation reads the record from disk.
  auto written = write_declared_files(od, t.path(), files, recorded_in(t));
  ASSERT_TRUE(written) << written.error().display();
  const auto loaded = LoadedProviderState::current(managed_state(t.path(), *written));
  // settings.json is a contribution because its members were recorded one by one, with its keys
  // sorted although "theme" was written first. The other two files have no members to record and
  // are owned whole.
  EXPECT_EQ(json::to_compact(derive_configuration_ownership(od, t.path(), loaded)),
            "[" + whole("AGENTS.md") +
                R"(,{"path":"settings.json","ownership":"contribution","parser_id":"json/1","ownership_keys":["model","theme"]},)" +
                whole("skills/a/SKILL.md") + "]");
}

}  // namespace
}  // namespace tolo
