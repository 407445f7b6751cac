#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "storage/tree/copy_tree.hpp"
#include "storage/tree/links.hpp"
#include "storage/tree/walk_relative.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::failed_with;
using test::Scratch;

TEST(CopyTree, CopiesContentModesAndDirectories) {
  Scratch s;
  test::UmaskScope umask(022);
  s.write("src/run.sh", "#!/bin/sh\n", 0755);
  s.write("src/skills/a/SKILL.md", "skill", 0600);
  s.mkdir("src/empty");

  ASSERT_TRUE(copy_tree(s.at("src"), s.at("dst/nested")));
  EXPECT_EQ(s.read("dst/nested/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(s.mode("dst/nested/run.sh"), 0755);
  EXPECT_EQ(s.read("dst/nested/skills/a/SKILL.md"), "skill");
  EXPECT_EQ(s.mode("dst/nested/skills/a/SKILL.md"), 0600);
  EXPECT_EQ(s.mode("dst/nested/skills"), 0755);
  EXPECT_TRUE(s.exists("dst/nested/empty"));
  EXPECT_FALSE(s.exists("dst/nested/.run.sh.staging"));
}

TEST(CopyTree, ReplacesExistingFilesInsteadOfWritingThem) {
  Scratch s;
  s.write("src/settings.json", "new");
  s.write("dst/settings.json", "old");
  // A hard link elsewhere to the destination file keeps the old bytes.
  ASSERT_EQ(::link(s.at("dst/settings.json").c_str(), s.at("elsewhere").c_str()), 0);
  ASSERT_TRUE(copy_tree(s.at("src"), s.at("dst")));
  EXPECT_EQ(s.read("dst/settings.json"), "new");
  EXPECT_EQ(s.read("elsewhere"), "old");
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

}  // namespace
}  // namespace tolo
