/*
 * Exercises removal of directory trees and publication of single files against a real scratch
 * directory. Each test lays out files, opens the scratch directory and passes that descriptor with
 * a name relative to it, then checks the disk by path. The removal tests cover links, directories
 * without write permission and names already gone. The last test covers the mode a published file
 * ends up with and the step reported when publishing fails.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage/atomic/replace.hpp"
#include "storage/fs/tree_removal.hpp"
#include "storage/fs/unique_fd.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::Scratch;

// O_DIRECTORY makes the open fail on anything but a directory; the descriptor is closed when the
// returned UniqueFd goes.
UniqueFd open_dir(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(TreeRemoval, RemovesEverythingBeneathButNothingALinkPointsTo) {
  Scratch s;
  s.mkdir("outside");
  s.write("outside/kept", "kept");
  s.mkdir("tree/a/b");
  s.write("tree/a/b/file", "x");
  s.write("tree/top", "y");
  s.symlink(s.at("outside"), "tree/a/to-outside");
  s.symlink(s.at("outside/kept"), "link-at-top");
  s.mkdir("tree/closed/inner");
  s.write("tree/closed/inner/file", "z");
  // Mode 0500 denies unlinking "inner" from "closed", so for a non-root user the removal below
  // depends on make_owned.
  ASSERT_EQ(::chmod(s.at("tree/closed").c_str(), 0500), 0);

  UniqueFd root = open_dir(s.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(remove_tree_at(root.get(), "tree", ClosedDirectories::make_owned));
  ASSERT_TRUE(remove_tree_at(root.get(), "link-at-top", ClosedDirectories::refuse));
  EXPECT_FALSE(s.exists("tree"));
  EXPECT_FALSE(s.exists("link-at-top"));
  EXPECT_EQ(s.read("outside/kept"), "kept");
  // Gone already counts as removed.
  EXPECT_TRUE(remove_tree_at(root.get(), "tree", ClosedDirectories::refuse));

  // Emptying keeps the directory itself.
  s.mkdir("emptied/sub");
  s.write("emptied/sub/f", "f");
  UniqueFd emptied = open_dir(s.at("emptied"));
  ASSERT_TRUE(empty_directory_at(emptied.get(), ClosedDirectories::refuse));
  EXPECT_TRUE(s.exists("emptied"));
  EXPECT_FALSE(s.exists("emptied/sub"));
}

TEST(TreeRemoval, ClosedDirectoryIsLeftAsItIsUnlessOwned) {
  // Root bypasses the mode bits, so the refusal with EACCES would never come.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Scratch s;
  s.mkdir("tree/closed");
  s.write("tree/closed/file", "z");
  ASSERT_EQ(::chmod(s.at("tree/closed").c_str(), 0500), 0);
  UniqueFd root = open_dir(s.path());
  auto refused = remove_tree_at(root.get(), "tree", ClosedDirectories::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value(), EACCES);
  // 0500 still grants reading and search, so the file within can be checked without a chmod.
  EXPECT_EQ(s.mode("tree/closed"), 0500);
  EXPECT_EQ(s.read("tree/closed/file"), "z");
  EXPECT_TRUE(remove_tree_at(root.get(), "tree", ClosedDirectories::make_owned));
  EXPECT_FALSE(s.exists("tree"));
}

TEST(PublishFile, ModesAndTheFailedStepWithNoStagingFileLeft) {
  Scratch s;
  // Pins the mode expected of "plain": 0666 less 022 is 0644.
  test::UmaskScope umask(022);
  UniqueFd dir = open_dir(s.path());
  s.write("kept-mode", "old", 0640);

  ASSERT_TRUE(publish_file_at(dir.get(), "plain", "a", PublishMode{}));
  ASSERT_TRUE(publish_file_at(dir.get(), "fixed", "b", PublishMode{0600, true}));
  // With no mode given, the replaced file's 0640 carries over, not the 0644 the umask would give.
  ASSERT_TRUE(publish_file_at(dir.get(), "kept-mode", "c", PublishMode{std::nullopt, true}));
  EXPECT_EQ(s.mode("plain"), 0644);
  EXPECT_EQ(s.mode("fixed"), 0600);
  EXPECT_EQ(s.mode("kept-mode"), 0640);
  EXPECT_EQ(s.read("kept-mode"), "c");

  // A directory at the name: the rename fails, the directory stays and the
  // staging file goes.
  s.mkdir("occupied/inside");
  auto failed = publish_file_at(dir.get(), "occupied", "d", PublishMode{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, PublishStep::rename);
  // Renaming a file onto a directory gives EISDIR, whether or not the directory is empty.
  EXPECT_EQ(failed.error().err, EISDIR);
  EXPECT_TRUE(s.exists("occupied/inside"));
  EXPECT_FALSE(s.exists(".occupied.staging"));
}

}  // namespace
}  // namespace tolo
