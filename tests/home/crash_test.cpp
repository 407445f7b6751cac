#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "model/harness_descriptor.hpp"
#include "home/written_fields/declared_file.hpp"
#include "support/killed_run.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

using test::Scratch;

constexpr std::string_view kRecord = ".tolo-setup-system/written-fields.json";
constexpr std::string_view kKept = ".tolo-setup-system/written-fields-kept.json";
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

TEST(DeclaredFileCrash, KilledAtEveryStepLeavesEachFileOldOrNewWhole) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is not installed";
  const std::string old_settings = R"({"model":"old","user":1})";
  const std::string new_settings = R"({"model":"new","user":1})";
  const std::string old_record = R"({"themes/x.json":["a"]})";
  const std::string new_record = R"({"settings.json":["model"],"themes/x.json":["a"]})";
  // The user's file: kept beside the record, the value the provider wrote
  // over, for the record of exactly those bytes.
  const std::string new_kept =
      R"({"record":"sha256:8d938a07ec3a53dbd72faedfbfcfcefa056b5f272fc5c328b9826e32768ac9a5",)"
      R"("kept":{"settings.json":{"earlier_values":{"model":"\"old\""},"existed_before":true}}})";
  struct Step {
    const char* syscall;
    int when;
    bool kept_new;
    bool record_new;
    bool settings_new;
  };
  // The kept values are written first, then the record, then the file, each
  // by its staging fsync, its rename and its directory fsync.
  const Step steps[] = {{"fsync", 1, false, false, false},           {"renameat,renameat2", 1, false, false, false},
                        {"fsync", 2, true, false, false},            {"fsync", 3, true, false, false},
                        {"renameat,renameat2", 2, true, false, false}, {"fsync", 4, true, true, false},
                        {"fsync", 5, true, true, false},             {"renameat,renameat2", 3, true, true, false},
                        {"fsync", 6, true, true, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.syscall) + " #" + std::to_string(step.when));
    Scratch t;
    t.write("settings.json", old_settings, 0600);
    t.write(kRecord, old_record);
    const int status =
        test::run_self_killed_at({"TOLO_WRITES_CRASH_TARGET=" + t.path()},
                                 {"--gtest_filter=DeclaredFileCrashChild.WriteOnce"}, step.syscall, step.when);
    EXPECT_TRUE(test::killed_by_sigkill(status)) << "status " << status;
    EXPECT_EQ(t.read("settings.json"), step.settings_new ? new_settings : old_settings);
    EXPECT_EQ(t.read(kRecord), step.record_new ? new_record : old_record);
    EXPECT_EQ(t.exists(kKept), step.kept_new);
    if (step.kept_new) {
      EXPECT_EQ(t.read(kKept), new_kept);
    }
    EXPECT_EQ(t.mode("settings.json"), 0600);
    // The next write finishes the job and leaves no staging file behind.
    ASSERT_TRUE(write_declared_file(product_descriptor(), t.path(), "settings.json", kDeclared, true));
    EXPECT_EQ(t.read("settings.json"), new_settings);
    EXPECT_EQ(t.read(kRecord), new_record);
    EXPECT_EQ(t.read(kKept), new_kept);
    EXPECT_FALSE(t.exists(".settings.json.staging"));
    EXPECT_FALSE(t.exists(".tolo-setup-system/.written-fields.json.staging"));
    EXPECT_FALSE(t.exists(".tolo-setup-system/.written-fields-kept.json.staging"));
  }
}

}  // namespace
}  // namespace tolo
