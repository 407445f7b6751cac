#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/atomic/durable_batch.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/copy_file.hpp"
#include "storage/tree/copy_tree.hpp"
#include "storage/tree/links.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/tree/walk_relative.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::failed_with;
using test::Scratch;

constexpr CopyInto kBothWays[] = {CopyInto::replace, CopyInto::unpublished};

// Staged or straight into an unpublished destination, a copy is the same:
// every byte (also of files longer than one copy step, and of empty ones),
// every mode, every directory, and no staging file left.
TEST(CopyTree, CopiesContentModesAndDirectories) {
  for (const CopyInto into : kBothWays) {
    Scratch s;
    test::UmaskScope umask(022);
    s.write("src/run.sh", "#!/bin/sh\n", 0755);
    s.write("src/skills/a/SKILL.md", "skill", 0600);
    s.write("src/skills/a/empty", "");
    std::string large(300'007, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
    s.write("src/skills/large.bin", large);
    s.mkdir("src/empty");

    ASSERT_TRUE(copy_tree(s.at("src"), s.at("dst/nested"), into));
    EXPECT_EQ(s.read("dst/nested/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(s.mode("dst/nested/run.sh"), 0755);
    EXPECT_EQ(s.read("dst/nested/skills/a/SKILL.md"), "skill");
    EXPECT_EQ(s.mode("dst/nested/skills/a/SKILL.md"), 0600);
    EXPECT_EQ(s.read("dst/nested/skills/a/empty"), "");
    EXPECT_TRUE(s.read("dst/nested/skills/large.bin") == large);
    EXPECT_EQ(s.mode("dst/nested/skills"), 0755);
    EXPECT_TRUE(s.exists("dst/nested/empty"));
    EXPECT_FALSE(s.exists("dst/nested/.run.sh.staging"));
  }
}

TEST(CopyTree, ReplacesExistingFilesInsteadOfWritingThem) {
  for (const CopyInto into : kBothWays) {
    Scratch s;
    s.write("src/settings.json", "new");
    s.write("dst/settings.json", "old");
    // A hard link elsewhere to the destination file keeps the old bytes.
    ASSERT_EQ(::link(s.at("dst/settings.json").c_str(), s.at("elsewhere").c_str()), 0);
    ASSERT_TRUE(copy_tree(s.at("src"), s.at("dst"), into));
    EXPECT_EQ(s.read("dst/settings.json"), "new");
    EXPECT_EQ(s.read("elsewhere"), "old");
    EXPECT_FALSE(s.exists("dst/.settings.json.staging"));
  }
}

// A fresh copy writes a free name straight, and leaves a taken one, a link
// included, as it stands: EEXIST, nothing written and nothing left beside.
TEST(CopyFile, FreshCopyLeavesATakenNameAlone) {
  Scratch s;
  s.write("src/a", "new", 0640);
  s.write("dst/taken", "old");
  s.write("outside", "precious");
  s.symlink(s.at("outside"), "dst/link");
  const UniqueFd src(::open(s.at("src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd dst(::open(s.at("dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(src && dst);
  EXPECT_EQ(copy_regular_file_at(src.get(), "a", dst.get(), "free", CopyInto::fresh), 0);
  EXPECT_EQ(s.read("dst/free"), "new");
  EXPECT_EQ(s.mode("dst/free"), 0640);
  EXPECT_EQ(copy_regular_file_at(src.get(), "a", dst.get(), "taken", CopyInto::fresh), EEXIST);
  EXPECT_EQ(copy_regular_file_at(src.get(), "a", dst.get(), "link", CopyInto::fresh), EEXIST);
  EXPECT_EQ(s.read("dst/taken"), "old");
  EXPECT_EQ(s.read("outside"), "precious");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(s.at("dst"))) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"free", "link", "taken"}));
}

TEST(CopyTree, RefusesLinksOnEitherSide) {
  Scratch s;
  s.write("outside/file", "precious");
  s.write("src/deep/file", "payload");
  s.symlink(s.at("outside"), "src/deep/link");
  EXPECT_TRUE(failed_with(copy_tree(s.at("src"), s.at("dst")), ErrorCode::integrity_mismatch,
                          s.at("src/deep/link") + " is a symbolic link and is not captured"));
  EXPECT_FALSE(s.exists("dst/deep/link"));

  // A destination that is a link fails before anything is created.
  s.write("clean/file", "payload");
  s.symlink(s.at("outside"), "linked-dst");
  EXPECT_TRUE(failed_with(copy_tree(s.at("clean"), s.at("linked-dst")), ErrorCode::integrity_mismatch,
                          s.at("linked-dst") + " is a symbolic link and is not written through"));
  // A link inside the destination tree is never written through.
  s.symlink(s.at("outside/file"), "dst2/file");
  EXPECT_TRUE(failed_with(copy_tree(s.at("clean"), s.at("dst2")), ErrorCode::integrity_mismatch,
                          s.at("dst2/file") + " is a symbolic link and is not written through"));
  s.symlink(s.at("outside"), "dst3/sub");
  s.write("clean2/sub/file", "payload");
  EXPECT_TRUE(failed_with(copy_tree(s.at("clean2"), s.at("dst3")), ErrorCode::integrity_mismatch,
                          s.at("dst3/sub") + " is a symbolic link and is not written through"));
  EXPECT_EQ(s.read("outside/file"), "precious");
  EXPECT_FALSE(s.exists("outside/sub"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.at("outside")), {}), 1);
}

TEST(CopyTree, RefusesSpecialFilesUnreadNamesAndMisplacedDirectories) {
  Scratch s;
  s.fifo("fifo-src/pipe");
  EXPECT_TRUE(failed_with(copy_tree(s.at("fifo-src"), s.at("d1")), ErrorCode::state_unavailable,
                          "cannot copy " + s.at("fifo-src/pipe") + " to " + s.at("d1/pipe")));

  s.write("name-src/bad\xff", "x");
  EXPECT_TRUE(failed_with(copy_tree(s.at("name-src"), s.at("d2")), ErrorCode::state_unavailable,
                          s.at("name-src/bad\xEF\xBF\xBD") + " has a name this kernel cannot represent"));

  // A directory where the copy puts a file, and a file where it puts a directory.
  s.write("file-src/entry", "x");
  s.mkdir("d3/entry/inner");
  EXPECT_TRUE(failed_with(copy_tree(s.at("file-src"), s.at("d3")), ErrorCode::state_unavailable,
                          "cannot copy " + s.at("file-src/entry") + " to " + s.at("d3/entry")));
  EXPECT_TRUE(s.exists("d3/entry/inner"));
  s.mkdir("dir-src/entry");
  s.write("d4/entry", "x");
  EXPECT_TRUE(failed_with(copy_tree(s.at("dir-src"), s.at("d4")), ErrorCode::state_unavailable,
                          "cannot create " + s.at("d4/entry")));
}

TEST(SymlinkScan, CollectsEveryLinkWithItsRelativeText) {
  Scratch s;
  s.symlink("/etc", "t/skills/top");
  s.symlink("x", "t/skills/a/b/deep");
  s.write("t/skills/a/file", "x");
  s.write("t/skills/.x.staging", "x");
  s.symlink("y", "t/skills/.y.staging");
  s.symlink(s.at("t/skills"), "t/linked");

  std::vector<std::string> found;
  ASSERT_TRUE(collect_symlinks_under(s.at("t/skills"), "skills", found));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"skills/.y.staging", "skills/a/b/deep", "skills/top"}));

  found.clear();
  ASSERT_TRUE(collect_symlinks_under(s.at("t/linked"), "linked", found));
  EXPECT_EQ(found, std::vector<std::string>{"linked"});
  found.clear();
  ASSERT_TRUE(collect_symlinks_under(s.at("t/missing"), "missing", found));
  ASSERT_TRUE(collect_symlinks_under(s.at("t/skills/a/file"), "skills/a/file", found));
  EXPECT_TRUE(found.empty());

  EXPECT_TRUE(refuse_symlink_entry(s.at("t/missing")));
  EXPECT_TRUE(refuse_symlink_entry(s.at("t/skills")));
  EXPECT_TRUE(failed_with(refuse_symlink_entry(s.at("t/linked")), ErrorCode::integrity_mismatch,
                          s.at("t/linked") + " is a symbolic link and is not written through"));
}

// Many owned paths scanned through their directories held open find what
// each scanned by its whole path finds, in the same order.
TEST(SymlinkScan, EachPathThroughItsDirectoryAsByItsWholePath) {
  Scratch s;
  s.symlink("/etc", "t/skills/top");
  s.symlink("x", "t/skills/a/b/deep");
  s.write("t/skills/a/file", "x");
  s.symlink(s.at("t/skills/a"), "t/skills/through");
  s.symlink("nowhere", "t/prompts/p");
  s.write("t/AGENTS.md", "x");
  const std::vector<std::string> owned{"AGENTS.md", "missing/x", "prompts/p", "skills",
                                       "skills/a/b", "skills/a/file", "skills/through/b", "skills/top/passwd"};
  std::vector<std::string> each;
  for (const auto& path : owned) ASSERT_TRUE(collect_symlinks_under(s.at("t/" + path), path, each));
  std::vector<std::string> held;
  ASSERT_TRUE(collect_symlinks_under_each(s.at("t"), owned, held));
  EXPECT_EQ(held, each);
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"prompts/p", "skills/a/b/deep", "skills/a/b/deep", "skills/through",
                                            "skills/through/b/deep", "skills/top"}));

  // The status each path was examined by is handed over, as lstat gives it.
  std::vector<std::string> again;
  std::vector<EntryStatus> examined;
  ASSERT_TRUE(collect_symlinks_under_each(s.at("t"), owned, again, &examined));
  ASSERT_EQ(examined.size(), owned.size());
  for (std::size_t i = 0; i < owned.size(); ++i) {
    struct stat st {};
    const int err = ::lstat(s.at("t/" + owned[i]).c_str(), &st) == 0 ? 0 : errno;
    EXPECT_EQ(examined[i].err, err) << owned[i];
    if (err == 0) {
      EXPECT_EQ(examined[i].st.st_ino, st.st_ino) << owned[i];
      EXPECT_EQ(examined[i].st.st_mode, st.st_mode) << owned[i];
    }
  }

  // A file where a directory is looked for fails as the whole path does.
  std::vector<std::string> none;
  EXPECT_TRUE(failed_with(collect_symlinks_under(s.at("t/AGENTS.md/x"), "AGENTS.md/x", none),
                          ErrorCode::state_unavailable, "cannot stat " + s.at("t/AGENTS.md/x")));
  EXPECT_TRUE(failed_with(collect_symlinks_under_each(s.at("t"), {"skills/top", "AGENTS.md/x"}, none),
                          ErrorCode::state_unavailable, "cannot stat " + s.at("t/AGENTS.md/x")));
}

// Handed what a digest's walk of the owned namespaces met, the scan finds
// the same links and gives the same statuses as it does alone: links the
// walk met, those beneath what it passed over, and paths reached through a
// link it did not walk into.
TEST(SymlinkScan, WhatADigestWalkMetIsTakenAsScanningFinds) {
  Scratch s;
  s.symlink("/etc", "t/skills/top");
  s.symlink("x", "t/skills/a/b/deep");
  s.write("t/skills/a/file", "x");
  s.symlink(s.at("t/skills/a"), "t/skills/through");
  s.symlink("y", "t/skills/.y.staging");
  s.symlink("z", "t/skills/a/.d.staging/inner");
  s.symlink("nowhere", "t/prompts/p");
  s.write("t/AGENTS.md", "x");
  const std::vector<std::string> owned{"AGENTS.md", "missing/x", "prompts", "prompts/p", "skills",
                                       "skills/a",  "skills/a/b", "skills/a/file", "skills/through/b"};
  WalkedLinks walked;
  ASSERT_TRUE(digest_tree_selection(s.at("t"), {"AGENTS.md", "missing", "prompts", "skills", "skills/a"}, {}, nullptr,
                                    &walked));
  std::vector<std::string> alone;
  std::vector<EntryStatus> alone_status;
  ASSERT_TRUE(collect_symlinks_under_each(s.at("t"), owned, alone, &alone_status));
  std::vector<std::string> handed;
  std::vector<EntryStatus> handed_status;
  ASSERT_TRUE(collect_symlinks_under_each(s.at("t"), owned, handed, &handed_status, &walked));
  std::sort(alone.begin(), alone.end());
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, alone);
  EXPECT_EQ(std::count(alone.begin(), alone.end(), "skills/a/.d.staging/inner"), 2);
  ASSERT_EQ(handed_status.size(), alone_status.size());
  for (std::size_t i = 0; i < owned.size(); ++i) {
    EXPECT_EQ(handed_status[i].err, alone_status[i].err) << owned[i];
    EXPECT_EQ(handed_status[i].st.st_ino, alone_status[i].st.st_ino) << owned[i];
    EXPECT_EQ(handed_status[i].st.st_mode, alone_status[i].st.st_mode) << owned[i];
  }
}

TEST(WalkRelative, ListsFilesUnderThePrefix) {
  Scratch s;
  s.write("payload/a/x", "x");
  s.write("payload/b", "b");
  s.write("payload/a/.x.staging", "skipped");
  auto files = walk_tree_relative(s.at("payload"), "skills");
  ASSERT_TRUE(files);
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files, (std::vector<std::string>{"skills/a/x", "skills/b"}));

  auto missing = walk_tree_relative(s.at("absent"), "skills");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, ReasonCode::provider_unavailable);
  EXPECT_EQ(missing.error().message, "cannot read " + s.at("absent") + " back");

  // What is listed is then copied: a link, dangling, to a file elsewhere or
  // back to an ancestor, is refused rather than followed.
  for (const char* target : {"missing", "/etc/hostname", ".."}) {
    s.symlink(target, "payload/a/link");
    auto linked = walk_tree_relative(s.at("payload"), "skills");
    ASSERT_FALSE(linked) << target;
    EXPECT_EQ(linked.error().reason, ReasonCode::digest_mismatch);
    EXPECT_EQ(linked.error().message, s.at("payload/a/link") + " is a symbolic link and is not read through");
    std::filesystem::remove(s.at("payload/a/link"));
  }
}

// The names of a directory in the order a walk lists them.
std::vector<std::string> listed(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  while (dirent* entry = ::readdir(dir))
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") names.push_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// With its flushes deferred, a copy hands its files to other threads: the
// tree is still copied whole, with its modes, and a failure is still that
// of the first entry in the walk's order (here a copy that cannot take its
// name, listed before a link; then the link alone, with every file listed
// before it copied).
TEST(CopyTree, DeferredCopiesKeepTheWalksOrder) {
  Scratch s;
  test::UmaskScope umask(022);
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < (d == 3 ? 90 : 6); ++f)
      s.write("src/d" + std::to_string(d) + "/sub/f" + std::to_string(f), std::string(f + d, 'x'), f % 2 ? 0755 : 0640);
  auto deferred_copy = [&](const std::string& from, const std::string& to) {
    auto batch = DurableBatch::open(s.path());
    EXPECT_TRUE(batch);
    DeferredDurability deferred(std::move(*batch));
    auto copied = copy_tree(from, to);
    EXPECT_TRUE(deferred.finish());
    return copied;
  };
  ASSERT_TRUE(deferred_copy(s.at("src"), s.at("whole")));
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < (d == 3 ? 90 : 6); ++f) {
      const std::string relative = "d" + std::to_string(d) + "/sub/f" + std::to_string(f);
      EXPECT_EQ(s.read("whole/" + relative), std::string(f + d, 'x')) << relative;
      EXPECT_EQ(s.mode("whole/" + relative), f % 2 ? 0755 : 0640) << relative;
    }

  s.write("flat/filler", "x");
  for (int f = 0; f < 70; ++f) s.write("flat/f" + std::to_string(f), "payload");
  // A link the walk meets after at least one file, whatever order the
  // filesystem lists names in.
  std::string link;
  std::vector<std::string> order;
  for (int tries = 0; order.empty() || order.front() == link; ++tries) {
    if (!link.empty()) ::unlink(s.at("flat/" + link).c_str());
    link = "link" + std::to_string(tries);
    s.symlink(s.at("src"), "flat/" + link);
    order = listed(s.at("flat"));
  }
  const auto link_at = std::find(order.begin(), order.end(), link) - order.begin();
  const std::string& first_file = order.front();
  s.write("blocked/" + first_file + "/inside", "a directory where the copy goes");
  EXPECT_TRUE(failed_with(deferred_copy(s.at("flat"), s.at("blocked")), ErrorCode::state_unavailable,
                          "cannot copy " + s.at("flat/" + first_file) + " to " + s.at("blocked/" + first_file)));
  {
    auto batch = DurableBatch::open(s.path());
    ASSERT_TRUE(batch);
    DeferredDurability deferred(std::move(*batch));
    EXPECT_TRUE(failed_with(copy_tree(s.at("flat"), s.at("blocked"), CopyInto::unpublished),
                            ErrorCode::state_unavailable,
                            "cannot copy " + s.at("flat/" + first_file) + " to " + s.at("blocked/" + first_file)));
    EXPECT_TRUE(deferred.finish());
  }
  EXPECT_TRUE(failed_with(deferred_copy(s.at("flat"), s.at("linked")), ErrorCode::integrity_mismatch,
                          s.at("flat/" + link) + " is a symbolic link and is not captured"));
  for (std::ptrdiff_t i = 0; i < link_at; ++i) EXPECT_EQ(s.read("linked/" + order[i]), s.read("flat/" + order[i]));
}

}  // namespace
}  // namespace tolo
