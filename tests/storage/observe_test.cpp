/*
 * Checks how paths below a target directory are walked, observed and read. A walk goes down from
 * an anchor descriptor and records the identity of each ancestor it passes; an observation adds
 * the file's stamp and content to those parents. The tests change the tree between or during
 * calls, then compare identities to tell which directory was really used. Two outcomes are kept
 * apart: something absent is a success with an empty part, while something in the way is an error
 * carrying the forward-changed message. Directories held by a live HeldRoot are found by their
 * path and take the place of whatever now stands there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "storage/atomic/durable_batch.hpp"
#include "storage/target_file_limits.hpp"
#include "storage/fs/entry_walk.hpp"
#include "storage/fs/entry_walker.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/observe_file.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/target_file_limits.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::Scratch;

UniqueFd open_dir(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY)); }

// Uses lstat, so a link gives its own identity and not that of what it leads to. A failed lstat is
// reported but does not stop the test, which then goes on with the identity of a zeroed struct.
Identity identity_at(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return identity_of(st);
}

// The code and the message both have to match, so a recovery_required error raised with another
// message does not count.
bool is_forward_error(const ProviderError& error) {
  return error.code == ErrorCode::recovery_required && error.message == kForwardChangedMessage;
}

TEST(EntryWalk, RecordsAncestorsStopsAtMissingAndCreatesOnRequest) {
  Scratch s;
  s.mkdir("a/b");
  UniqueFd anchor = open_dir(s.path());

  // The last component, c, does not exist and the walk still succeeds: it answers for the
  // directories above the entry, not for the entry.
  auto found = walk_entry_parents(anchor.get(), "a/b/c", false);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->parent);
  EXPECT_EQ(found->parents, (ParentMap{{"a", identity_at(s.at("a"))}, {"a/b", identity_at(s.at("a/b"))}}));

  // With a single component there is no ancestor to record, yet parent is set, because the entry's
  // directory is the anchor itself.
  auto direct = walk_entry_parents(anchor.get(), "c", false);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->parent);
  EXPECT_TRUE(direct->parents.empty());

  // A missing ancestor is no error: the walk succeeds with parent unset, which is how a caller
  // tells it from the direct case above, where the map is empty too.
  auto missing = walk_entry_parents(anchor.get(), "x/y/z", false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->parent);
  EXPECT_TRUE(missing->parents.empty());
  EXPECT_FALSE(s.exists("x"));

  // Fixes the umask so that the mode checked below does not depend on the one the test process was
  // started with.
  test::UmaskScope umask(022);
  auto created = walk_entry_parents(anchor.get(), "a/new/deeper/file", true);
  ASSERT_TRUE(created);
  // The three are a, a/new and a/new/deeper: the directory that was already there counts with the
  // two just made, and the file does not.
  EXPECT_EQ(created->parents.size(), 3u);
  EXPECT_EQ(s.mode("a/new/deeper"), 0755);
  EXPECT_EQ(created->parents.at("a/new/deeper"), identity_at(s.at("a/new/deeper")));
}

TEST(EntryWalk, RefusesLinksNonDirectoriesAndBadPaths) {
  Scratch s;
  s.mkdir("outside");
  s.symlink(s.at("outside"), "t/link");
  s.write("t/file", "x");
  UniqueFd anchor = open_dir(s.at("t"));
  // The causes name the resolved path, so the expected text is built from the canonical form in
  // case the scratch directory itself lies behind a link.
  const std::string base = std::filesystem::canonical(s.at("t")).string();
  // Asking for creation must not change a refusal, so each path is tried both ways.
  for (bool create : {false, true}) {
    for (const char* path : {"link/x", "file/x", "../outside/x", "/etc/passwd", "a/./b", ""}) {
      auto walk = walk_entry_parents(anchor.get(), path, create);
      ASSERT_FALSE(walk) << path;
      EXPECT_TRUE(is_forward_error(walk.error())) << path;
      // The ancestor in the way is named by what it is.
      const std::string_view named = path;
      const std::string cause = walk.error().cause ? walk.error().cause->text() : "";
      // The comparison goes through a string_view because path is a plain pointer, and == on that
      // would compare addresses instead of text.
      if (named == "link/x")
        EXPECT_EQ(cause, base + "/link is a symbolic link, and this provider follows none in a target: move back to "
                                "its place what it leads to, or move the link away if nothing stood there");
      else if (named == "file/x")
        EXPECT_EQ(cause, base + "/file is a file, where this provider needs a directory: move it away, putting back "
                                "what stood there if anything did");
      else
        EXPECT_EQ(cause, "") << path;
    }
  }
  // Covers the walks that were allowed to create: none of them left an entry in the directory that
  // the link and the .. path lead to.
  EXPECT_TRUE(std::filesystem::is_empty(s.at("outside")));
}

// Many paths through one walker give what a fresh walk and a fresh stable
// observation of each give, also after a held directory was replaced or a
// missing one made meanwhile.
TEST(EntryWalker, AgreesWithFreshWalksAcrossChangesBetweenPaths) {
  Scratch s;
  s.write("a/b/one.md", "1");
  s.write("a/b/two.md", "22", 0600);
  s.write("a/top.md", "t");
  UniqueFd anchor = open_dir(s.path());
  // One walker serves the whole test, so what it kept from earlier paths is in play for each later
  // one. A fresh walker per path would prove nothing here.
  EntryWalker walker(anchor.get());
  // Takes the walker's answer first, then those of the two fresh calls, with no change to the tree
  // between them. A failed ASSERT in here leaves only the lambda, and the test goes on with the
  // next path.
  const auto agrees = [&](const std::string& path) {
    SCOPED_TRACE(path);
    auto held = walker.observe(path);
    auto fresh = observe_entry_stably(anchor.get(), path);
    auto single = walk_entry_parents(anchor.get(), path, false);
    ASSERT_TRUE(held && fresh && single);
    EXPECT_EQ(held->parents, fresh->parents);
    EXPECT_EQ(held->file, fresh->file);
    EXPECT_EQ(held->content, fresh->content);
    // last_parent() is negative when an ancestor of the path is missing, which matches an unset
    // parent in the fresh walk.
    EXPECT_EQ(walker.last_parent() >= 0, static_cast<bool>(single->parent));
    auto walk = walker.walk(path, false);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->parents, single->parents);
    EXPECT_EQ(walk->parent, walker.last_parent());
  };
  // The order makes the walker stay in a/b, also for an absent file, step back up to a, meet the
  // same missing x/y twice and end directly at the anchor.
  for (const char* path : {"a/b/one.md", "a/b/absent.md", "a/b/two.md", "a/top.md", "x/y/z.md", "x/y/w.md", "top.md"})
    agrees(path);

  agrees("a/b/one.md");
  // Renaming keeps the old directory in existence, so the a/b made by the next write has a
  // different identity and a stale descriptor would show.
  std::filesystem::rename(s.at("a/b"), s.at("a/old"));
  s.write("a/b/one.md", "new");
  agrees("a/b/one.md");  // the new a/b, opened afresh
  s.mkdir("x/y");
  agrees("x/y/w.md");    // no longer missing
  // A link in place of a held directory is never followed.
  agrees("a/b/one.md");
  // The link leads to the very directory that stood at a/b, so following it would find the same
  // file. Only the refusal shows that the link was noticed.
  std::filesystem::rename(s.at("a/b"), s.at("a/newer"));
  s.symlink(s.at("a/newer"), "a/b");
  auto linked = walker.observe("a/b/one.md");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(is_forward_error(linked.error()));
}

TEST(EntryWalker, MakesMissingDirectoriesDurableThroughABatch) {
  Scratch s;
  s.mkdir("a");
  s.symlink(s.at("a"), "link");
  UniqueFd anchor = open_dir(s.path());
  EntryWalker walker(anchor.get());
  auto batch = DurableBatch::open(anchor.get());
  ASSERT_TRUE(batch);
  test::UmaskScope umask(022);
  // The walk is given a pointer to the batch inside the result, so the batch has to outlive the
  // calls that use it.
  auto made = walker.walk("a/new/deeper/file", true, &*batch);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->parents, (ParentMap{{"a", identity_at(s.at("a"))},
                                               {"a/new", identity_at(s.at("a/new"))},
                                               {"a/new/deeper", identity_at(s.at("a/new/deeper"))}}));
  EXPECT_EQ(s.mode("a/new/deeper"), 0755);
  // Shows by identity that the descriptor handed back is the deepest directory, not one of those
  // above it.
  EXPECT_EQ(*stat_open_descriptor(made->parent), identity_at(s.at("a/new/deeper")));
  EXPECT_TRUE(batch->sync_files());
  // Passing a batch does not loosen the path rules: a link, a .. and a . component are refused as
  // in a walk without one.
  for (const char* path : {"link/x", "../x", "a/./b"}) {
    auto refused = walker.walk(path, true, &*batch);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(is_forward_error(refused.error())) << path;
  }
}

TEST(ObserveFile, StampsARegularFile) {
  Scratch s;
  s.write("settings.json", "{\"a\":1}\n", 0640);
  UniqueFd dir = open_dir(s.path());
  auto observed = observe_file(dir.get(), "settings.json");
  // There are two layers to test: the outer one says whether observing worked, the inner one
  // whether the file was there.
  ASSERT_TRUE(observed && *observed);
  const Stamp& stamp = (*observed)->stamp;
  EXPECT_EQ(stamp.identity, identity_at(s.at("settings.json")));
  // sha256 of the 8 bytes {"a":1} and a line feed, computed independently.
  EXPECT_EQ(stamp.digest, "sha256:e346432021b04179518d9614f3560ccd71354a4ee101ddcb893d6959a9d6301c");
  EXPECT_EQ(stamp.length, 8u);
  EXPECT_EQ(stamp.mode, 0640u);
  EXPECT_EQ((*observed)->content, "{\"a\":1}\n");

  // Absence is an answer and not an error: the outer result holds a value and the inner one is
  // empty.
  auto absent = observe_file(dir.get(), "missing.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(ObserveFile, RefusesLinksSpecialFilesHardLinksAndOversizedFiles) {
  Scratch s;
  s.write("target", "x");
  s.symlink(s.at("target"), "link");
  // Reading through this link would never reach an end, so the refusal has to come from the link
  // itself.
  s.symlink("/dev/zero", "zero");
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
  // such an open would hang the test.
  s.fifo("fifo");
  s.mkdir("dir");
  s.write("twice", "x");
  ASSERT_EQ(::link(s.at("twice").c_str(), s.at("second").c_str()), 0);
  s.write("big", "");
  // Truncating upwards sets the length without writing the data. This file is one byte over the
  // bound and "limit" below is exactly at it, so the pair pins the comparison to "greater than".
  ASSERT_EQ(::truncate(s.at("big").c_str(), target_file_limits::max_file_bytes + 1), 0);
  s.write("limit", "");
  ASSERT_EQ(::truncate(s.at("limit").c_str(), target_file_limits::max_file_bytes), 0);
  s.write("unreadable", "x", 0200);

  UniqueFd dir = open_dir(s.path());
  // Each names the entry and what it is, for the answer to say what moves
  // it; a file grown past the bound names nothing.
  const std::string link = "is a symbolic link, and this provider follows none in a target: move back to its place "
                           "what it leads to, or move the link away if nothing stood there";
  const auto other = [](std::string_view kind) {
    return fmt::format("is {}, where this provider needs a file: move it away, putting back what stood there if "
                       "anything did",
                       kind);
  };
  // Pairs each entry with the text expected after its path. An empty text means that the error
  // must carry no cause at all.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"link", link},
      {"zero", link},
      {"fifo", other("a FIFO")},
      {"dir", other("a directory")},
      {"twice", "has 2 links, and this provider changes a file only while it has one: remove its other links"},
      {"big", ""},
      // Read or not (a process of root's reads it), it is never one this
      // provider changes.
      {"unreadable", "has mode 0200, which gives its owner no read permission: Permission denied; give its owner "
                     "read permission back"},
  };
  const std::string base = std::filesystem::canonical(s.path()).string();
  for (const auto& [name, what] : rows) {
    auto observed = observe_file(dir.get(), name);
    ASSERT_FALSE(observed) << name;
    EXPECT_TRUE(is_forward_error(observed.error())) << name;
    const auto& cause = observed.error().cause;
    if (what.empty()) {
      EXPECT_FALSE(cause) << name;
      continue;
    }
    ASSERT_TRUE(cause) << name;
    EXPECT_EQ(cause->kind, NamedCause::Kind::in_the_way) << name;
    EXPECT_EQ(cause->text(), base + "/" + name + " " + what);
  }
  // A file of exactly the largest size is still accepted and stamped with its full length.
  auto limit = observe_file(dir.get(), "limit");
  ASSERT_TRUE(limit && *limit);
  EXPECT_EQ((*limit)->stamp.length, target_file_limits::max_file_bytes);
}

TEST(StableRead, ObservesThroughParentsAndNoticesAReplacedDirectory) {
  Scratch s;
  s.write("target/.tolo-setup-system/written-fields.json", "{}", 0600);
  const std::string target = s.at("target");

  auto observation = read_file_stably(target, ".tolo-setup-system/written-fields.json");
  ASSERT_TRUE(observation) << observation.error().display();
  EXPECT_EQ(observation->parents,
            (ParentMap{{".tolo-setup-system", identity_at(s.at("target/.tolo-setup-system"))}}));
  ASSERT_TRUE(observation->file);
  EXPECT_EQ(observation->file->mode, 0600u);
  EXPECT_EQ(observation->content, "{}");

  auto absent = read_file_stably(target, "missing/deeper.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->file);
  EXPECT_TRUE(absent->parents.empty());

  // The target moved away and replaced by another directory of the same name.
  auto replaced = detail::read_file_stably(target, ".tolo-setup-system/written-fields.json", [&] {
    // The callback changes the tree during the read. Moving the old directory instead of removing
    // it keeps its inode in use, so the new one cannot receive the same identity by reuse.
    std::filesystem::rename(target, s.at("moved"));
    s.mkdir("target");
  });
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(is_forward_error(replaced.error()));
}

// The target's root and its control directory held: the record is read
// from the directories held, whichever was renamed away with a decoy put at
// its name, and whether the root itself is held or opened by path.
TEST(StableRead, ReadsFromTheDirectoriesHeld) {
  struct Case {
    const char* name;
    bool hold_root;
    bool hold_control;
    bool swap_root;  // else the control directory
  };
  const Case cases[] = {
      {"control swapped, both held", true, true, false},
      {"control swapped, only it held", false, true, false},
      {"root swapped, both held", true, true, true},
      {"root swapped, only it held", true, false, true},
  };
  const std::string record = ".tolo-setup-system/written-fields.json";
  for (const Case& c : cases) {
    Scratch s;
    s.write("target/" + record, "held", 0600);
    // Resolved before anything is swapped, since the same string is used to register the holds and
    // to ask for the read.
    const std::string target = std::filesystem::canonical(s.at("target")).string();
    const std::string control = target + "/.tolo-setup-system";
    const Identity held_control = identity_at(control);
    // Declared outside the conditions so that a hold lasts until the end of the iteration. The
    // read below is not handed these objects; it finds the held directories by path.
    std::optional<HeldRoot> root;
    std::optional<HeldRoot> control_root;
    if (c.hold_root) root.emplace(std::move(hold_root(target).value()));
    // The descriptor passed in is a temporary that closes at the end of this statement, so the
    // hold has to work without it.
    if (c.hold_control) control_root.emplace(std::move(hold_open_directory(control, open_dir(control).get()).value()));
    if (c.swap_root)
      std::filesystem::rename(target, s.at("moved"));
    else
      std::filesystem::rename(control, s.at("moved"));
    // Writes a decoy at the original path, making the directories that were moved away anew. When
    // only the control directory was swapped, the decoy lands inside the original root.
    s.write("target/" + record, "decoy", 0600);

    auto read = read_file_stably(target, record);
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    EXPECT_EQ(read->content, "held") << c.name;
    // The recorded parent must be the held directory too: content from one directory with the
    // identity of the other would be a mixed observation.
    EXPECT_EQ(read->parents, (ParentMap{{".tolo-setup-system", held_control}})) << c.name;
  }
}

// Read from held directories, an unchanged tree gives the observation the
// walk by name gives: the same keys, identities, stamps and absences, with
// the root held or not and with held directories at any depth on the way.
TEST(StableRead, HeldDirectoriesGiveTheSameObservation) {
  Scratch s;
  s.write("target/a/b/settings.json", "{\"a\":1}", 0644);
  s.write("target/.tolo-setup-system/deeper/file.json", "[]", 0600);
  const std::string target = std::filesystem::canonical(s.at("target")).string();
  const std::vector<std::string> paths = {"a/b/settings.json", "a/missing/x.json", ".tolo-setup-system/deeper/file.json",
                                          ".tolo-setup-system/missing/file.json", ".tolo-setup-system/absent.json"};
  std::vector<Observation> unheld;
  // The baseline is taken before any hold exists, so these reads go by name.
  for (const std::string& path : paths) unheld.push_back(read_file_stably(target, path).value());
  EXPECT_EQ(unheld[2].parents.size(), 2u);
  EXPECT_TRUE(unheld[2].file);
  // Only the existing ancestor is recorded; the missing component below it adds no entry.
  EXPECT_EQ(unheld[3].parents.size(), 1u);
  EXPECT_FALSE(unheld[3].file);

  // An empty string stands for the target itself, the others for directories below it.
  const std::vector<std::vector<std::string>> holdings = {
      {"", ".tolo-setup-system"},
      {"", ".tolo-setup-system", ".tolo-setup-system/deeper", "a/b"},
      {".tolo-setup-system/deeper", "a/b"},  // the ancestors before them walked by name
  };
  for (const auto& holding : holdings) {
    // Lives for one holding only, so the holds of one round are gone before the next begins.
    std::vector<HeldRoot> held;
    for (const std::string& below : holding) {
      const std::string path = below.empty() ? target : target + "/" + below;
      held.push_back(hold_open_directory(path, open_dir(path).get()).value());
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto read = read_file_stably(target, paths[i]);
      ASSERT_TRUE(read) << paths[i] << ": " << read.error().display();
      EXPECT_EQ(read->parents, unheld[i].parents) << paths[i];
      EXPECT_EQ(read->file, unheld[i].file) << paths[i];
      EXPECT_EQ(read->content, unheld[i].content) << paths[i];
    }
  }
}

TEST(PlainDirectory, OpensTheLastComponentWithoutFollowingALink) {
  Scratch s;
  s.mkdir("real");
  s.symlink(s.at("real"), "alias");
  // Leads to the scratch directory, which puts a link in the middle of via/real while its last
  // component stays a real directory.
  s.symlink(s.path(), "via");

  auto opened = open_plain_directory(s.at("real"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*stat_open_descriptor(opened->get()), identity_at(s.at("real")));
  EXPECT_TRUE(open_plain_directory(s.at("via/real")));  // links above the last component resolve as usual
  // The root has no last component and is no link: a target of "/" opens
  // as itself.
  auto root = open_plain_directory("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(*stat_open_descriptor(root->get()), identity_at("/"));
  // The last of these names an existing directory, but its final component is .., and it is
  // refused like the link and the missing name.
  for (const std::string& path : {s.at("alias"), s.at("missing"), s.at("real/..")}) {
    auto refused = open_plain_directory(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(is_forward_error(refused.error())) << path;
  }
}

// The target's root and its control directory held, then the root renamed
// away and a decoy put at its path with a control directory of its own:
// the root and the control directory are opened from what is held, and by
// their names again once nothing is held.
TEST(PlainDirectory, StartsFromTheDirectoriesHeld) {
  Scratch s;
  s.mkdir("target/.tolo-setup-system");
  const std::string target = std::filesystem::canonical(s.at("target")).string();
  const std::string control = target + "/.tolo-setup-system";
  const Identity held_root = identity_at(target);
  const Identity held_control = identity_at(control);
  // Opens the root first, because the control directory is opened relative to it. Identities are
  // returned rather than descriptors, as both descriptors close when the lambda ends.
  const auto opened = [&]() {
    UniqueFd root = open_plain_directory(target).value();
    UniqueFd inside = open_directory_held_or_at(root.get(), target, ".tolo-setup-system").value();
    return std::pair(*stat_open_descriptor(root.get()), *stat_open_descriptor(inside.get()));
  };
  {
    // The enclosing block bounds the life of both holds; the same lambda is called again after it,
    // with nothing held.
    const HeldRoot root = hold_root(target).value();
    const HeldRoot held = hold_open_directory(control, open_dir(control).get()).value();
    std::filesystem::rename(target, s.at("moved"));
    s.mkdir("target/.tolo-setup-system");
    EXPECT_EQ(opened(), std::pair(held_root, held_control));
  }
  EXPECT_EQ(opened(), std::pair(identity_at(target), identity_at(control)));
  // Guards the test itself: were the two roots the same directory, the checks above could not tell
  // held from by name.
  EXPECT_NE(identity_at(target), held_root);
}

}  // namespace
}  // namespace tolo
