#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "support/killed_run.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::failed_with;
using test::Scratch;

// When the crash test below runs this program again under strace, the
// program only performs one replacement and exits before any test runs.
[[maybe_unused]] const bool kCrashWriter = [] {
  const char* destination = std::getenv("TOLO_CRASH_WRITER_DESTINATION");
  if (destination == nullptr) return false;
  const char* content = std::getenv("TOLO_CRASH_WRITER_CONTENT");
  ::_exit(replace_file_atomically(destination, content ? content : "") ? 0 : 3);
}();

TEST(ReplaceFile, ModesParentsAndContent) {
  Scratch s;
  test::UmaskScope umask(022);

  ASSERT_TRUE(replace_file_atomically(s.at("new/deeper/settings.json"), "{}\n"));
  EXPECT_EQ(s.read("new/deeper/settings.json"), "{}\n");
  EXPECT_EQ(s.mode("new/deeper/settings.json"), 0644);
  EXPECT_EQ(s.mode("new/deeper"), 0755);

  s.write("private.json", "old", 0600);
  s.write("tool", "old", 04751);
  ASSERT_TRUE(replace_file_atomically(s.at("private.json"), "new"));
  ASSERT_TRUE(replace_file_atomically(s.at("tool"), "new"));
  EXPECT_EQ(s.read("private.json"), "new");
  EXPECT_EQ(s.mode("private.json"), 0600);
  EXPECT_EQ(s.mode("tool"), 04751);

  ASSERT_TRUE(replace_file_atomically(s.at("empty"), ""));
  EXPECT_EQ(s.read("empty"), "");
  EXPECT_TRUE(s.exists("empty"));
  EXPECT_FALSE(s.exists(".settings.json.staging"));
}

TEST(ReplaceFile, RefusesUnusableDestinationsAndLeavesNoStagingFile) {
  Scratch s;
  EXPECT_TRUE(failed_with(replace_file_atomically(s.at("x/.."), "a"), ErrorCode::state_unavailable,
                          s.at("x/..") + " has no usable file name"));
  const std::string not_utf8 = s.at("bad\xff");
  EXPECT_TRUE(failed_with(replace_file_atomically(not_utf8, "a"), ErrorCode::state_unavailable,
                          not_utf8 + " has no usable file name"));
  EXPECT_TRUE(failed_with(replace_file_atomically("/", "a"), ErrorCode::state_unavailable,
                          "/ has no parent directory"));

  s.mkdir("settings.json/inner");
  EXPECT_TRUE(failed_with(replace_file_atomically(s.at("settings.json"), "a"), ErrorCode::state_unavailable,
                          "cannot promote " + s.at(".settings.json.staging") + " to " + s.at("settings.json") +
                              ": Is a directory"));
  EXPECT_FALSE(s.exists(".settings.json.staging"));
  EXPECT_TRUE(s.exists("settings.json/inner"));

  s.write("file", "x");
  EXPECT_TRUE(failed_with(replace_file_atomically(s.at("file/below"), "a"), ErrorCode::state_unavailable,
                          "cannot create " + s.at("file") + ": File exists"));
}

TEST(ReplaceFile, NeverWritesThroughAStaleStagingEntry) {
  Scratch s;
  s.write("outside", "precious", 0644);
  s.write("settings.json", "old");

  // A stale staging file is replaced by a fresh one and is gone afterwards.
  s.write(".settings.json.staging", "half-written garbage that is longer");
  ASSERT_TRUE(replace_file_atomically(s.at("settings.json"), "v1"));
  EXPECT_EQ(s.read("settings.json"), "v1");
  EXPECT_FALSE(s.exists(".settings.json.staging"));

  // Neither a link nor a hard link planted as the staging entry is written through.
  s.symlink(s.at("outside"), ".settings.json.staging");
  ASSERT_TRUE(replace_file_atomically(s.at("settings.json"), "v2"));
  ASSERT_EQ(::link(s.at("outside").c_str(), s.at(".settings.json.staging").c_str()), 0);
  ASSERT_TRUE(replace_file_atomically(s.at("settings.json"), "v3"));
  EXPECT_EQ(s.read("settings.json"), "v3");
  EXPECT_EQ(s.read("outside"), "precious");
  EXPECT_EQ(s.mode("outside"), 0644);

  // A final link is replaced by the file, not written through.
  s.symlink(s.at("outside"), "linked.json");
  ASSERT_TRUE(replace_file_atomically(s.at("linked.json"), "mine"));
  EXPECT_EQ(s.read("outside"), "precious");
  EXPECT_EQ(s.read("linked.json"), "mine");
  struct stat st {};
  ASSERT_EQ(::lstat(s.at("linked.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(FsyncDirectory, MissingDirectoryIsNoError) {
  Scratch s;
  fsync_directory(s.at("missing"));
  fsync_directory(s.path());
}

TEST(ReplaceFileCrash, KilledAtEveryStepLeavesTheOldOrTheNewFileWhole) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is not installed";
  Scratch s;
  // Sizes stay below the 128 KiB an environment variable may carry.
  const std::string old_content(60000, 'o');
  const std::string new_content(100000, 'n');
  struct Step {
    const char* syscall;
    int when;
    bool expect_new;
  };
  // The staging file's fsync, entering the rename (which then never runs),
  // and the directory's fsync after it.
  for (const Step& step : {Step{"fsync", 1, false}, Step{"renameat,renameat2", 1, false}, Step{"fsync", 2, true}}) {
    SCOPED_TRACE(std::string(step.syscall) + " #" + std::to_string(step.when));
    s.write("settings.json", old_content, 0600);
    // The child replaces the file and exits before any test runs (see kCrashWriter).
    const int status = test::run_self_killed_at(
        {"TOLO_CRASH_WRITER_DESTINATION=" + s.at("settings.json"), "TOLO_CRASH_WRITER_CONTENT=" + new_content}, {},
        step.syscall, step.when);
    EXPECT_TRUE(test::killed_by_sigkill(status)) << "status " << status;
    const std::string found = s.read("settings.json");
    EXPECT_TRUE(found == (step.expect_new ? new_content : old_content)) << found.size() << " bytes";
    EXPECT_EQ(s.mode("settings.json"), 0600);
    // The next write recovers from whatever the crash left behind.
    ASSERT_TRUE(replace_file_atomically(s.at("settings.json"), "after"));
    EXPECT_EQ(s.read("settings.json"), "after");
    EXPECT_FALSE(s.exists(".settings.json.staging"));
  }
}

}  // namespace
}  // namespace tolo
