#include <gtest/gtest.h>

#include "forward/changes/change_rules.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "support/result_assertions.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo::forward {
namespace {

const HarnessDescriptor& d = product_descriptor();
constexpr std::string_view kMismatch = "forward configuration requires the original bound plan and unchanged owned state";
const std::string kRegion = ":::begin-qarn\nbe kind\n:::end-qarn\n";
const UnrecordedWayOut kWayOut{"/t", true};

Observation file_holding(std::string content, std::uint32_t mode = 0644) {
  Observation o;
  o.file = Stamp{Identity{1, 2}, sha256_prefixed_hex(content), content.size(), mode};
  o.content = std::move(content);
  return o;
}

TEST(ChangeRules, TheOwnedSurface) {
  const std::optional<TargetScope> global;
  for (const char* path : {"AGENTS.md", "skills/a/SKILL.md", "prompts/x.md", "settings.json"})
    EXPECT_TRUE(path_is_claimed(d, path, global)) << path;
  for (const char* path : {"notes.txt", "AGENTS.md.bak", "skillsx/a", "OLVENT-TOLO-PROVIDER.json", "auth.json",
                           ".tolo-setup-system/written-fields.json", "Skills/a"})
    EXPECT_FALSE(path_is_claimed(d, path, global)) << path;
  EXPECT_TRUE(path_is_claimed(d, "skills/a/SKILL.md", TargetScope::user_root));
  EXPECT_FALSE(path_is_claimed(d, "settings.json", TargetScope::user_root));
  EXPECT_TRUE(path_is_claimed(d, "settings.json", TargetScope::project));  // no scoped declaration: global
}

TEST(ChangeRules, WholeFiles) {
  const DeclaredFile declared{"new\n", 0640};
  const Observation absent;
  // Removal without a declared image, whatever stands there.
  EXPECT_FALSE(forward_owned_file("AGENTS.md", "prompts/x.md", file_holding("x"), nullptr, true, kWayOut)->has_value());
  auto written = forward_owned_file("AGENTS.md", "prompts/x.md", absent, &declared, false, kWayOut);
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_EQ((*written)->content(), "new\n");
  EXPECT_EQ((*written)->mode(), 0640u);
  // An unrecorded file must already hold the declared bytes; a recorded one
  // is the provider's to overwrite.
  EXPECT_TRUE(forward_owned_file("AGENTS.md", "prompts/x.md", file_holding("new\n"), &declared, false, kWayOut)
                  .has_value());
  EXPECT_TRUE(forward_owned_file("AGENTS.md", "prompts/x.md", file_holding("old\n"), &declared, true, kWayOut)
                  .has_value());
  // A declared mode without the owner-read bit is beyond the engine's bounds.
  const DeclaredFile unreadable{"x", 0200};
  EXPECT_TRUE(test::refused_with(forward_owned_file("AGENTS.md", "p/x", absent, &unreadable, false, kWayOut),
                                 ReasonCode::recovery_required,
                                 "forward configuration request, content or physical target changed; recovery "
                                 "requires the original request"));
}

// An unrecorded file of the user's is refused with what works instead: the
// backup path, merging a JSON object or replacing the file after a backup,
// behind a forward remove while contributions it cannot take back stand;
// for a file a contribution can edit, a contributing bundle too.
TEST(ChangeRules, AnUnrecordedFileNamesWhatWorks) {
  const std::string fixed = " already contains unrecorded bytes; explicit adoption is required; ";
  const std::string why = " is the user's: this provider did not record writing it, and a forward change keeps no "
                          "backup to give it back from; ";
  const std::string plan = "the same plan-operation without --recovery-mode forward ";
  const std::string merge = "takes a backup, then merges the declared members into it and keeps every other byte of it";
  const std::string replace = "takes a backup that holds it, then replaces it, and restore --target /t gives it back";
  const std::string remove_first =
      "once a forward remove (plan-operation --target /t --json --operation remove --recovery-mode forward, with "
      "the caller's --provider-release-digest, --operation-id and --expires-at, then apply-operation with its plan) "
      "has taken back the contributions that keep this target off the backup path, ";
  const auto contribute = [](std::string_view path) {
    return fmt::format("; or a bundle that contributes a key {} does not hold yet, rather than declaring it whole, "
                       "adds that key forward and keeps every other byte",
                       path);
  };
  // A bundle that carries contributions cannot go the backup path at all.
  const auto moved = [](std::string_view path) {
    return fmt::format("this bundle carries contributions, which only a forward change applies, so the backup path "
                       "cannot take it; once the user has moved {} out of the target, keeping its bytes, the same "
                       "plan-operation writes the bundle's file in its place",
                       path);
  };
  struct Case {
    const char* path;
    const char* user;
    const char* declared;
    bool backup_path_open;
    std::string way;
    bool bundle_contributes = false;
  };
  const Case cases[] = {
      {"settings.json", "{\"theme\": \"dark\"}\n", "{\"model\": 1}", true, plan + merge + contribute("settings.json")},
      {"settings.json", "[\"mine\"]", "{\"model\": 1}", true, plan + replace + contribute("settings.json")},
      {"extensions/a.jsonc", "{\"theme\": 1}", "{\"model\": 1}", true,
       plan + replace + contribute("extensions/a.jsonc")},
      {"prompts/x.md", "mine\n", "new\n", true, plan + replace},
      {"prompts/x.md", "mine\n", "new\n", false, remove_first + plan + replace},
      {"prompts/x.md", "mine\n", "new\n", true, moved("prompts/x.md"), true},
      {"prompts/x.md", "mine\n", "new\n", false, moved("prompts/x.md"), true},
      {"settings.json", "{\"theme\": \"dark\"}\n", "{\"model\": 1}", true,
       moved("settings.json") + contribute("settings.json"), true},
  };
  for (const Case& c : cases) {
    const DeclaredFile declared{c.declared, 0644};
    EXPECT_TRUE(test::refused_with(forward_owned_file("AGENTS.md", c.path, file_holding(c.user), &declared, false,
                                                      UnrecordedWayOut{"/t", c.backup_path_open, c.bundle_contributes}),
                                   ReasonCode::stale, std::string(c.path) + fixed + c.path + why + c.way))
        << c.path << " " << c.user;
  }
}

TEST(ChangeRules, TheInstructionFile) {
  const std::string declared_text = "# setup\n\n" + kRegion;
  const DeclaredFile declared{declared_text, 0644};
  const auto owned = [&](const Observation& current, const DeclaredFile* file, bool recorded) {
    return forward_owned_file("AGENTS.md", "AGENTS.md", current, file, recorded, kWayOut);
  };
  // An unrecorded file's text outside its region must be the declared text
  // outside its region, white space aside, else the backup path replaces it
  // after a backup; a blank one takes the region.
  EXPECT_TRUE(test::refused_with(
      owned(file_holding("# mine\n"), &declared, false), ReasonCode::stale,
      std::string(kMismatch) +
          "; AGENTS.md is the user's: this provider did not record writing it, its text outside the provider's "
          "region is not the bundle's, and a forward change keeps no backup to give it back from; the same "
          "plan-operation without --recovery-mode forward takes a backup that holds it, then replaces it, and "
          "restore --target /t gives it back"));
  // Written, the file holds what the backup path writes: the declared text,
  // with the region the file holds now carried into it. Withdrawn, the
  // setup's text goes and the region with its front matter stays, as the
  // backup-path remove leaves it; a file without a region goes.
  const std::string fronted_text = "---\nname: x\n---\n" + kRegion;
  const std::string old_region = ":::begin-qarn\nold\n:::end-qarn\n";
  struct Case {
    const char* name;
    std::string current;
    std::optional<std::string> declared;
    bool recorded;
    std::optional<std::string> after;  // none: removed
    std::uint32_t mode = 0644;
  };
  const Case cases[] = {
      {"adopted, white space aside", " \n" + declared_text + "\n", declared_text, false, declared_text},
      {"adopted without its region", "# setup\n", declared_text, false, declared_text},
      {"a blank file", "\n", declared_text, false, declared_text},
      {"a replace of the setup's text", "# setup v0\n", "# setup v1\n", true, "# setup v1\n"},
      {"a catalog text replaced", "# catalog\n\nrules\n", "# setup v1\n", true, "# setup v1\n"},
      {"the current region carried", "# mine\n\n" + old_region + "tail\n", declared_text, true,
       "# setup\n\n" + old_region},
      {"a patched region carried into a text without one", "# setup v0\n" + old_region, "# setup v1\n", true,
       "# setup v1\n" + old_region},
      {"the declared front matter", "# mine\n", fronted_text, true, fronted_text},
      {"the region stays", "# mine\n\n" + kRegion, std::nullopt, true, kRegion},
      {"with its front matter", "---\nname: x\n---\n# mine\n" + kRegion, std::nullopt, true,
       "---\nname: x\n---\n" + kRegion},
      {"a text without a region goes", "# mine\n", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<DeclaredFile> file;
    if (c.declared) file = DeclaredFile{*c.declared, 0644};
    auto after = owned(file_holding(c.current, c.mode), file ? &*file : nullptr, c.recorded);
    ASSERT_TRUE(after.has_value()) << c.name;
    ASSERT_EQ(after->has_value(), c.after.has_value()) << c.name;
    if (c.after) {
      EXPECT_EQ((*after)->content(), *c.after) << c.name;
    }
  }
  // The mode is the declared one, no wider than the file's.
  auto adopted = owned(file_holding(declared_text, 0600), &declared, false);
  ASSERT_TRUE(adopted.has_value() && adopted->has_value());
  EXPECT_EQ((*adopted)->mode(), 0600u);
  // Text that is not UTF-8 or markers that are not well formed are refused,
  // naming what is wrong in which file.
  const auto mend = [](std::string_view what) {
    return fmt::format("{}; AGENTS.md {}, so the provider's region in it cannot be found; no effect was made; once "
                       "the file is mended, run the same plan-operation again",
                       kMismatch, what);
  };
  EXPECT_TRUE(test::refused_with(owned(file_holding("# \xff"), &declared, true), ReasonCode::stale,
                                 mend("is not UTF-8: invalid UTF-8 sequence at byte 2")));
  EXPECT_TRUE(test::refused_with(owned(file_holding(kRegion + kRegion), &declared, true), ReasonCode::stale,
                                 mend("has markers of the provider's region that are not well formed")));
  const std::string twice_text = kRegion + kRegion;
  const DeclaredFile twice{twice_text, 0644};
  EXPECT_TRUE(test::refused_with(
      owned(Observation{}, &twice, false), ReasonCode::stale,
      std::string(kMismatch) + "; the bundle's AGENTS.md has markers of the provider's region that are not well "
                               "formed; no effect was made; plan again with a bundle whose AGENTS.md holds the region "
                               "between well-formed markers"));
}

}  // namespace
}  // namespace tolo::forward

namespace tolo::forward {
namespace {

bundle::Contribution contribution_to(const Observation& host, std::string key = "model",
                                     std::string parser = "json/1") {
  return bundle::Contribution{std::move(parser), std::move(key),
                              host.file ? json::Value(host.file->digest) : json::Value()};
}

// Every way a contribution is refused: the cases of the structured editor
// reach the engine as the mismatch refusal, and a key the host holds that
// the ledger does not give us is refused as unrecorded bytes.
TEST(ChangeRules, ContributionRefusals) {
  const std::string user = "{\n  \"theme\": \"dark\",\n  \"model\": {\"mine\": 1}\n}\n";
  const Observation host = file_holding(user);
  const Observation absent;
  const DeclaredFile document{"{\"model\": {\"name\": \"m\"}}\n", 0644};
  const std::vector<std::string> ours{"model"};
  const std::vector<std::string> other{"agent"};
  const auto unrecorded_key = [](std::string_view path) {
    return fmt::format("{} already contains unrecorded bytes; explicit adoption is required; {} already holds "
                       "model, which this provider did not record contributing, and a forward change keeps no backup "
                       "to give its value back from; no effect was made; once the user has taken model out of {}, "
                       "plan again with a bundle whose contribution is planned against the file as it then stands; "
                       "or a bundle that contributes a key {} does not hold yet adds that key forward and keeps "
                       "every other byte",
                       path, path, path, path);
  };
  const std::string unrecorded = unrecorded_key("settings.json");
  const auto named = [](std::string_view cause) { return std::string(kMismatch) + "; " + std::string(cause); };
  const std::string planned_against =
      "; no effect was made; plan again with a bundle whose contribution is planned against settings.json as it "
      "stands";
  struct Case {
    const char* name;
    std::string path;
    const Observation& current;
    const DeclaredFile* declared;
    bundle::Contribution contribution;
    std::optional<std::vector<std::string>> keys;
    bool recorded;
    std::string message;
  };
  const Case cases[] = {
      {"an unrecorded user key", "settings.json", host, &document, contribution_to(host), std::nullopt, false,
       unrecorded},
      {"a key the ledger does not name", "settings.json", host, &document, contribution_to(host), other, true,
       unrecorded},
      {"a host digest of other bytes", "settings.json", host, &document, contribution_to(file_holding("{}")), ours,
       true,
       named("the bundle's contribution to settings.json was planned against other bytes than the file holds now" +
             planned_against)},
      {"a null host digest over a file", "settings.json", host, &document, contribution_to(absent), ours, true,
       named("the bundle's contribution to settings.json was planned against no file, and the file exists now" +
             planned_against)},
      {"another parser", "settings.json", host, &document, contribution_to(host, "model", "toml/1"), ours, true,
       named("the bundle's contribution to settings.json names the parser toml/1, and that file takes json/1; no "
             "effect was made; plan again with a bundle whose contribution names json/1")},
      {"no parser for the extension", "themes/a.yaml", absent, &document, contribution_to(absent), std::nullopt,
       false,
       named("themes/a.yaml takes no contribution: only a file named .json, .jsonc or .toml does; no effect was "
             "made; plan again with a bundle that declares themes/a.yaml without one")},
      {"a recorded file written whole", "settings.json", host, &document, contribution_to(host), std::nullopt, true,
       named("this provider recorded writing settings.json whole, so no contribution can own a key of it; no effect "
             "was made; plan again with a bundle that declares settings.json whole")},
      {"no document", "settings.json", host, nullptr, contribution_to(host), ours, true, std::string(kMismatch)},
      {"a document without the key", "settings.json", host, &document, contribution_to(host, "agent"), ours, true,
       named("the bundle's settings.json has no top-level member agent, the key its contribution owns; no effect was "
             "made; plan again with a bundle whose settings.json gives agent a JSON object")},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(test::refused_with(
        forward_contributed_file(c.path, c.current, c.declared, c.contribution, c.keys, c.recorded),
        ReasonCode::stale, c.message))
        << c.name;

  // A key the ledger records as ours is withdrawn and put again; the user's
  // member stays.
  const Observation recorded_host = file_holding("{\n  \"model\": {\"old\": 1},\n  \"theme\": \"dark\"\n}\n", 0600);
  auto replaced = forward_contributed_file("settings.json", recorded_host, &document, contribution_to(recorded_host),
                                           ours, true);
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->content(), "{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"m\"}\n}\n");
  EXPECT_EQ(replaced->mode(), 0600u);
  // A key absent from the user's file is added; TOML hosts alike.
  const Observation toml = file_holding("# mine\ntheme = \"dark\"\n");
  const DeclaredFile table{"[model]\nname = \"m\"\n", 0644};
  auto added = forward_contributed_file("themes/t.toml", toml, &table, contribution_to(toml, "model", "toml/1"),
                                        std::nullopt, false);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->content(), "# mine\ntheme = \"dark\"\n\n[model]\nname = \"m\"\n");
  const Observation toml_user = file_holding("[model]\nmine = 1\n");
  EXPECT_TRUE(test::refused_with(forward_contributed_file("themes/t.toml", toml_user, &table,
                                                          contribution_to(toml_user, "model", "toml/1"),
                                                          std::nullopt, false),
                                 ReasonCode::stale, unrecorded_key("themes/t.toml")));
}

// Once the records are lost, a host is taken as holding this provider's
// contribution only where it is exactly what the contribution made of the
// bytes it was planned against; any other byte, the key's value included,
// leaves nothing proved.
TEST(ChangeRules, ContributionStanding) {
  const DeclaredFile document{"{\"model\": {\"name\": \"m\"}}", 0644};
  const DeclaredFile table{"[model]\nname = \"m\"\n", 0644};
  const Observation user = file_holding("{\n  \"theme\": \"dark\"\n}\n");
  const Observation toml_user = file_holding("# mine\ntheme = \"dark\"\n");
  const Observation absent;
  const std::string merged = "{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"m\"}\n}\n";
  const std::string mine_after = "{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"m\"},\n  \"mine\": 2\n}\n";
  const std::string toml_after = "# mine\ntheme = \"dark\"\n\n[model]\nname = \"m\"\n\n[mine]\nx = 1\n";
  struct Case {
    const char* name;
    std::string path;
    Observation now;
    const DeclaredFile& declared;
    bundle::Contribution contribution;
    bool applied;  // the bundle the state records as applied
    bool proved;
  };
  const Case cases[] = {
      {"exactly what it made", "settings.json", file_holding(merged, 0600), document, contribution_to(user), false,
       true},
      {"a new file holding only it", "settings.json", file_holding("{\"model\": {\"name\": \"m\"}}"), document,
       contribution_to(absent), false, true},
      {"a TOML host", "themes/t.toml", file_holding("# mine\ntheme = \"dark\"\n\n[model]\nname = \"m\"\n"), table,
       contribution_to(toml_user, "model", "toml/1"), false, true},
      {"another value under the key", "settings.json",
       file_holding("{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"x\"}\n}\n"), document,
       contribution_to(user), true, false},
      {"a byte of the user's changed, another bundle", "settings.json",
       file_holding("{\n  \"theme\": \"light\",\n  \"model\": {\"name\": \"m\"}\n}\n"), document,
       contribution_to(user), false, false},
      {"a byte of the user's changed, the bundle applied", "settings.json",
       file_holding("{\n  \"theme\": \"light\",\n  \"model\": {\"name\": \"m\"}\n}\n"), document,
       contribution_to(user), true, true},
      {"a key of the user's after it, another bundle", "settings.json", file_holding(mine_after), document,
       contribution_to(user), false, false},
      {"a key of the user's after it, the bundle applied", "settings.json", file_holding(mine_after), document,
       contribution_to(user), true, true},
      {"a table of the user's after it, the bundle applied", "themes/t.toml", file_holding(toml_after), table,
       contribution_to(toml_user, "model", "toml/1"), true, true},
      {"a new file holding more, another bundle", "settings.json",
       file_holding("{\"mine\": 1, \"model\": {\"name\": \"m\"}}"), document, contribution_to(absent), false,
       false},
      {"no file", "settings.json", absent, document, contribution_to(user), true, false},
  };
  for (const Case& c : cases) {
    const std::optional<DesiredFile> standing =
        contribution_standing(c.path, c.now, &c.declared, c.contribution, c.applied);
    ASSERT_EQ(standing.has_value(), c.proved) << c.name;
    if (!standing) continue;
    // The image is the file as it stands.
    EXPECT_EQ(standing->content(), c.now.content) << c.name;
    EXPECT_EQ(standing->mode(), c.now.file->mode) << c.name;
  }
}

// A host is taken as already changed only when it holds, byte for byte and
// mode for mode, what the contribution makes of the bytes it was planned
// against (no file for a host planned as absent).
TEST(ChangeRules, AContributionAlreadyMade) {
  const std::string user = "{\n  \"theme\": \"dark\"\n}\n";
  const std::string made = "{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"m\"}\n}\n";
  const DeclaredFile document{"{\"model\": {\"name\": \"m\"}}\n", 0644};
  const bundle::Contribution planned = contribution_to(file_holding(user));
  const bundle::Contribution planned_absent = contribution_to(Observation{});
  const std::string created = *merge_contribution("settings.json", std::nullopt,
                                                  ContributionDocument{document.bytes, "model"}, {});
  struct Case {
    const char* name;
    Observation current;
    const bundle::Contribution& contribution;
    bool taken;
  };
  const Case cases[] = {
      {"exactly the contribution made", file_holding(made), planned, true},
      {"the key holding another value", file_holding(
           "{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"x\"}\n}\n"), planned, false},
      {"another byte of the user's changed", file_holding(
           "{\n  \"theme\": \"light\",\n  \"model\": {\"name\": \"m\"}\n}\n"), planned, false},
      {"laid out otherwise", file_holding("{\"theme\": \"dark\", \"model\": {\"name\": \"m\"}}\n"), planned,
       false},
      {"a mode the contribution never leaves", file_holding(made, 0666), planned, false},
      {"the planned bytes themselves", file_holding(user), planned, false},
      {"a created host", file_holding(created), planned_absent, true},
      {"a created host holding more", file_holding(made), planned_absent, false},
  };
  for (const Case& c : cases) {
    auto taken = contribution_already_made("settings.json", c.current, &document, c.contribution, std::nullopt, false);
    EXPECT_EQ(taken.has_value(), c.taken) << c.name;
    if (taken) EXPECT_EQ(taken->content(), c.current.content) << c.name;
  }
  EXPECT_FALSE(contribution_already_made("settings.json", Observation{}, &document, planned_absent, std::nullopt,
                                         false));
}

// A key the ledger records as this provider's, whose value the operation
// replaces, is taken as already changed only where it holds exactly the new
// value, every other byte kept as it stands.
TEST(ChangeRules, AnOwnedKeyAlreadyGivenItsNewValue) {
  const DeclaredFile document{"{\"model\": {\"name\": \"n\"}}\n", 0644};
  const bundle::Contribution replacing = contribution_to(
      file_holding("{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"m\"}\n}\n"));
  const std::string changed = "{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"n\"}\n}\n";
  const std::vector<std::string> owned{"model"};
  struct Case {
    const char* name;
    Observation current;
    std::optional<std::vector<std::string>> keys;
    bool taken;
  };
  const Case cases[] = {
      {"the new value in place", file_holding(changed), owned, true},
      {"the new value, the user's bytes changed too",
       file_holding("{\n  \"theme\": \"light\",\n  \"model\": {\"name\": \"n\"}\n}\n"), owned, true},
      {"the earlier value still there",
       file_holding("{\n  \"theme\": \"dark\",\n  \"model\": {\"name\": \"m\"}\n}\n"), owned, false},
      {"a value of the user's", file_holding("{\n  \"theme\": \"dark\",\n  \"model\": 1\n}\n"), owned, false},
      {"the key not recorded as ours", file_holding(changed), std::nullopt, false},
      {"another key recorded", file_holding(changed), std::vector<std::string>{"tools"}, false},
      {"a mode the contribution never leaves", file_holding(changed, 0666), owned, false},
      {"no file", Observation{}, owned, false},
  };
  for (const Case& c : cases) {
    auto taken = owned_contribution_already_made("settings.json", c.current, &document, replacing, c.keys);
    EXPECT_EQ(taken.has_value(), c.taken) << c.name;
    if (taken) EXPECT_EQ(taken->content(), c.current.content) << c.name;
  }
}

TEST(ChangeRules, WithdrawnKeys) {
  const Observation host = file_holding("{\n  // mine\n  \"theme\": \"dark\",\n  \"model\": {}\n}\n", 0640);
  auto kept = withdrawn_keys_file("settings.jsonc", host, {"model"});
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->content(), "{\n  // mine\n  \"theme\": \"dark\"\n}\n");
  EXPECT_EQ((*kept)->mode(), 0640u);
  // A host that is gone is removed; one that no longer parses is refused,
  // naming where it stops parsing.
  auto gone = withdrawn_keys_file("settings.json", Observation{}, {"model"});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(test::refused_with(
      withdrawn_keys_file("settings.json", file_holding("{"), {"model"}), ReasonCode::stale,
      std::string(kMismatch) + "; settings.json does not parse as JSON: EOF while parsing an object at line 1 column "
                               "1, so the keys this provider owns there cannot be withdrawn; no effect was made; once "
                               "the file is mended, run the same plan-operation again"));
}

}  // namespace
}  // namespace tolo::forward
