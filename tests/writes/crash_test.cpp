#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness-runtime/src/facts/harness_descriptor.hpp"
#include "home/written_fields/declared_file.hpp"
#include "support/scratch.hpp"

extern char** environ;

namespace tolo {
namespace {

using test::Scratch;

constexpr std::string_view kRecord = ".tolo-setup-system/written-fields.json";
constexpr const char* kDeclared = R"({"model":"new"})";

// The child that the test below runs under strace: this program again,
// running only this test, which performs one declared-file write into the
// named target. It runs as a test, after static initialisation, because the
// descriptor is built then.
TEST(DeclaredFileCrashChild, WriteOnce) {
  const char* target = std::getenv("TOLO_WRITES_CRASH_TARGET");
  if (target == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  ::_exit(write_declared_file(product_descriptor(), target, "settings.json", kDeclared, true) ? 0 : 3);
}

// Runs the write in a child under strace, killed with SIGKILL on entering
// the `when`th call of `syscall`.
int run_killed_write(const std::string& target, const std::string& syscall, int when) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_texts = {"TOLO_WRITES_CRASH_TARGET=" + target, "ASAN_OPTIONS=detect_leaks=0"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).find("ASAN_OPTIONS=") != 0) env_texts.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_texts = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                        "trace=fsync,renameat,renameat2", "-e",
                                        "inject=" + syscall + ":signal=KILL:when=" + std::to_string(when), self,
                                        "--gtest_filter=DeclaredFileCrashChild.WriteOnce"};
  std::vector<char*> argv;
  for (std::string& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/usr/bin/strace", argv.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(DeclaredFileCrash, KilledAtEveryStepLeavesEachFileOldOrNewWhole) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string old_settings = R"({"model":"old","user":1})";
  const std::string new_settings = R"({"model":"new","user":1})";
  const std::string old_record = R"({"settings.json":["user"]})";
  const std::string new_record = R"({"settings.json":["model"]})";
  struct Step {
    const char* syscall;
    int when;
    bool record_new;
    bool settings_new;
  };
  // The record is written before the file: its staging fsync, its rename,
  // its directory fsync; then the same three steps for the file.
  const Step steps[] = {{"fsync", 1, false, false},           {"renameat,renameat2", 1, false, false},
                        {"fsync", 2, true, false},            {"fsync", 3, true, false},
                        {"renameat,renameat2", 2, true, false}, {"fsync", 4, true, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.syscall) + " #" + std::to_string(step.when));
    Scratch t;
    t.write("settings.json", old_settings, 0600);
    t.write(kRecord, old_record);
    const int status = run_killed_write(t.path(), step.syscall, step.when);
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
        << "status " << status;
    EXPECT_EQ(t.read("settings.json"), step.settings_new ? new_settings : old_settings);
    EXPECT_EQ(t.read(kRecord), step.record_new ? new_record : old_record);
    EXPECT_EQ(t.mode("settings.json"), 0600);
    // The next write finishes the job and leaves no staging file behind.
    ASSERT_TRUE(write_declared_file(product_descriptor(), t.path(), "settings.json", kDeclared, true));
    EXPECT_EQ(t.read("settings.json"), new_settings);
    EXPECT_EQ(t.read(kRecord), new_record);
    EXPECT_FALSE(t.exists(".settings.json.staging"));
    EXPECT_FALSE(t.exists(".tolo-setup-system/.written-fields.json.staging"));
  }
}

}  // namespace
}  // namespace tolo
