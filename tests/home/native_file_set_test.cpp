/*
 * Runs the native path functions against scratch homes: which root names a scope selects, which
 * paths exist beneath them, whether a home looks like another program's, and which paths an
 * operation would touch. Each call takes the product descriptor, and an optional scope narrows the
 * roots. The functions read the disk when called, so files, links and state have to be in place
 * first. A state file in the home matters twice: the foreign check is handed the state read from
 * it, and the inventory for capture_only changes once one is there.
 */
#include <gtest/gtest.h>

#include "home/native/foreign_home.hpp"
#include "home/native/native_file_set.hpp"
#include "home/native/native_inventory.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/json/reader.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::Scratch;
using Paths = std::vector<std::string>;
const HarnessDescriptor& d() { return product_descriptor(); }
// Kept in the order the file set reports, with "trust.json" before "sessions"; the snapshot check
// further down expects them sorted.
const Paths kExcluded = {".tolo-setup-system", "auth.json", "mcp-auth.json", "trust.json", "sessions"};

// The identifier alone does not tell the roots: project and no scope share one, though the latter
// has 13 roots against 8, adding AGENTS.override.md, git, keybindings.json, models.json and npm.
TEST(NativeFileSet, RootsAndExclusionsPerScope) {
  struct Case {
    std::optional<TargetScope> scope;
    std::string identifier;
    Paths roots;
  };
  const std::vector<Case> cases = {
      {TargetScope::user_root, "tolo/native-files/user-root/1", {"skills"}},
      {TargetScope::project,
       "tolo/native-files/2",
       {"AGENTS.md", "APPEND_SYSTEM.md", "SYSTEM.md", "extensions", "prompts", "settings.json", "skills", "themes"}},
      {std::nullopt,
       "tolo/native-files/2",
       {"AGENTS.md", "AGENTS.override.md", "APPEND_SYSTEM.md", "SYSTEM.md", "extensions", "git", "keybindings.json",
        "models.json", "npm", "prompts", "settings.json", "skills", "themes"}},
  };
  for (const auto& c : cases) {
    NativeFileSet set = native_file_set(d(), c.scope);
    EXPECT_EQ(set.identifier, c.identifier);
    EXPECT_EQ(set.roots, c.roots);
    EXPECT_EQ(set.excluded, kExcluded);

    // The capture records the exclusions sorted.
    Scratch home;
    // The home is empty, so this shows that roots are recorded whether or not they exist, while
    // entries hold only what was found.
    auto captured = capture_native_file_set(d(), home.path(), c.scope);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->home, home.path());
    EXPECT_EQ(captured->snapshot.roots, c.roots);
    EXPECT_EQ(captured->snapshot.excluded,
              (Paths{".tolo-setup-system", "auth.json", "mcp-auth.json", "sessions", "trust.json"}));
    EXPECT_TRUE(captured->snapshot.entries.empty());
  }
}

TEST(NativeFileSet, PresentNativePaths) {
  Scratch home;
  // Directories are not listed themselves, so this empty tree must leave no trace in the result.
  home.mkdir("skills/empty/deeper");
  home.write("skills/a/SKILL.md", "a");
  // A leftover is recognised by a leading dot, a name and the ".staging" suffix. The next two
  // files have nothing between dot and suffix, so they are kept as ordinary files.
  home.write("skills/a/.x.staging", "left by a crash");
  home.write("skills/a/..staging", "kept");
  home.write("skills/a/.staging", "kept");
  home.write(std::string("skills/b/bad\xff") + "name", "not UTF-8");
  // The link's target does not exist, yet the link is listed: the listing looks at the entry
  // itself and not at what it leads to.
  home.symlink("/nonexistent/settings.json", "settings.json");
  home.write("AGENTS.md", "x");
  home.write("auth.json", "private");
  home.write("notes.txt", "not native");

  auto all = list_present_native_paths(d(), home.path(), std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  // The result is sorted by bytes, and the invalid byte in the file name comes back as U+FFFD, EF
  // BF BD in UTF-8. auth.json is excluded and notes.txt lies under no root.
  EXPECT_EQ(*all, (Paths{"AGENTS.md", "settings.json", "skills/a/..staging", "skills/a/.staging", "skills/a/SKILL.md",
                         "skills/b/bad\xef\xbf\xbdname"}));
  auto scoped = list_present_native_paths(d(), home.path(), TargetScope::user_root);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->size(), 4u);
  EXPECT_EQ(scoped->front(), "skills/a/..staging");
}

TEST(ForeignHome, MarkersWithoutOwnFilesAreRefused) {
  Scratch home;
  home.write("config.yml", "a");
  home.write("models.yml", "b");
  home.write("AGENTS.md", "");  // not an own file of the user_root scope

  auto refused = detect_foreign_home(d(), *read_provider_state(d(), home.path()), home.path(), TargetScope::user_root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unsupported_native_surface: " + home.path() +
                " holds config.yml and models.yml and none of Tolo Coding Agent's own files, which is what "
                "Brightfork's configuration home looks like. Brightfork keeps its configuration in ~/.bfk/agent; "
                "this program configures Tolo Coding Agent in ~/.tolo/agent. Nothing has been changed. Name the "
                "target you meant.");
  // Without a scope AGENTS.md is an own file.
  EXPECT_TRUE(detect_foreign_home(d(), *read_provider_state(d(), home.path()), home.path(), std::nullopt));

  // One marker is enough for a refusal, and the message names only the markers that were found.
  Scratch one;
  one.write("models.yml", "b");
  auto single = detect_foreign_home(d(), *read_provider_state(d(), one.path()), one.path(), std::nullopt);
  ASSERT_FALSE(single);
  EXPECT_NE(single.error().message.find(" holds models.yml and none of "), std::string::npos);
  // An empty "skills" directory already counts as an own file, even in the narrowest scope.
  one.mkdir("skills");
  EXPECT_TRUE(detect_foreign_home(d(), *read_provider_state(d(), one.path()), one.path(), TargetScope::user_root));

  // A home this provider manages is never foreign; an older state file does
  // not count.
  Scratch managed;
  managed.write("config.yml", "a");
  managed.write(d().state_file, R"({"state_schema":3})");
  EXPECT_FALSE(detect_foreign_home(d(), *read_provider_state(d(), managed.path()), managed.path(), std::nullopt));
  // config.yml stays in place while the state is overwritten, so the changed answer comes from the
  // state alone.
  ProviderState current;
  current.operation_id = "o";
  ASSERT_TRUE(write_provider_state(d(), current, managed.path()));
  EXPECT_TRUE(detect_foreign_home(d(), *read_provider_state(d(), managed.path()), managed.path(), std::nullopt));

  // Having no own files is not enough for a refusal; a marker must be present too.
  Scratch empty;
  EXPECT_TRUE(detect_foreign_home(d(), *read_provider_state(d(), empty.path()), empty.path(), std::nullopt));
}

TEST(NativeInventory, ByEffect) {
  Scratch home;
  home.write("AGENTS.md", "a");
  home.write("skills/s/SKILL.md", "s");
  home.write("prompts/p.md", "p");
  Scratch setup;
  setup.write("skills/t/SKILL.md", "t");
  setup.write("prompts/q.md", "q");
  setup.write("themes/dark.json", "{}");
  setup.write("bad\xff", "skipped");

  using Kind = InventoryEffect::Kind;
  const Paths owned = {"skills/s/SKILL.md", "AGENTS.md"};
  // On failure the helper reports the error and returns an empty list instead of dereferencing it.
  // Some cases expect an empty list, so the check inside is what exposes a failure there.
  auto run = [&](InventoryEffect e, const Paths& own, std::optional<TargetScope> scope = std::nullopt) {
    auto r = collect_native_inventory(d(), home.path(), scope, own, e);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Paths{};
  };

  // Reset ignores the owned paths and names whole roots, present or not: SYSTEM.md was never
  // written. Without a scope these are the eight project roots, in an order of their own.
  EXPECT_EQ(run({Kind::reset}, owned), (Paths{"AGENTS.md", "SYSTEM.md", "APPEND_SYSTEM.md", "settings.json", "skills",
                                              "extensions", "prompts", "themes"}));
  EXPECT_EQ(run({Kind::reset}, owned, TargetScope::user_root), Paths{"skills"});
  // Top-level setup entries already in the home join the owned paths.
  EXPECT_EQ(run({Kind::catalog_setup, setup.path()}, owned), (Paths{"AGENTS.md", "prompts", "skills", "skills/s/SKILL.md"}));
  // A setup directory that does not exist adds nothing and is no error; the owned paths still come
  // back sorted.
  EXPECT_EQ(run({Kind::catalog_setup, setup.at("missing")}, owned), (Paths{"AGENTS.md", "skills/s/SKILL.md"}));
  // Bundle paths count only if present in the home, so themes/x.json drops out, and AGENTS.md,
  // both owned and bundled, appears once.
  EXPECT_EQ(run({Kind::bundle, "", {"prompts/p.md", "AGENTS.md", "themes/x.json"}}, owned),
            (Paths{"AGENTS.md", "prompts/p.md", "skills/s/SKILL.md"}));
  // With nothing owned, capture falls back to listing the files present. Given owned paths, it
  // returns them untouched, in the caller's order.
  EXPECT_EQ(run({Kind::capture_only}, {}), (Paths{"AGENTS.md", "prompts/p.md", "skills/s/SKILL.md"}));
  EXPECT_EQ(run({Kind::capture_only}, owned), owned);
  EXPECT_EQ(run({Kind::other}, owned), owned);

  // With this state file in the home, the empty owned list is taken as it is, and the fallback to
  // listing no longer happens.
  home.write(d().state_file, R"({"state_schema":7})");
  EXPECT_EQ(run({Kind::capture_only}, {}), Paths{});

  // Unlike a missing setup path, one that exists but is not a directory makes the whole call fail.
  home.write("notadir", "x");
  auto unlistable = collect_native_inventory(d(), home.path(), std::nullopt, owned, {Kind::catalog_setup, home.at("notadir")});
  ASSERT_FALSE(unlistable);
  EXPECT_EQ(unlistable.error().display(), "provider_unavailable: cannot list " + home.at("notadir"));

  // Present where a lookup of the whole path finds something: through a
  // linked directory, and not beneath a missing directory or a file, nor at
  // a link that leads nowhere.
  home.symlink(home.at("skills"), "extensions");
  home.symlink("nowhere", "prompts/dangling.md");
  // The path through the link keeps the name it was asked for and is not resolved to "skills".
  // prompts/q.md exists only in the setup directory, so it is absent here.
  EXPECT_EQ(run({Kind::bundle, "", {"extensions/s/SKILL.md", "missing/a.md", "AGENTS.md/x", "prompts/dangling.md",
                                    "prompts/p.md", "prompts/q.md"}},
                {}),
            (Paths{"extensions/s/SKILL.md", "prompts/p.md"}));
}

}  // namespace
}  // namespace tolo
