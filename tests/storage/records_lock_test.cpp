/*
 * Checks the lock that guards a records directory: who may open it, who creates its lock file and
 * what makes an open or a later session check fail. An open yields a shared reference, and the
 * directory stays taken until that reference is dropped. The lock file has to be an empty regular
 * file with one link. Sessions begun on an open lock look at the directory again, so a change made
 * after opening is found there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/records_fixture.hpp"
#include "storage/records/held_entry.hpp"
#include "storage/records/records_errors.hpp"
#include "storage/records/records_lock.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

const std::string kInconsistent(kRecordsInconsistentMessage);

class RecordsLockTest : public ::testing::Test {
 protected:
  RecordsLockTest() { dir.mkdir("held"); }
  // The directory descriptor is that of "held" whatever name is passed, so a test can vary the
  // name alone.
  Result<RecordsLockRef> open(bool writer, std::string_view name = "held") const {
    UniqueFd parent = test::open_directory(dir.path());
    return open_records_database(parent.get(), name, test::open_directory(dir.at("held")), writer);
  }
  Scratch dir;
};

TEST_F(RecordsLockTest, OneOpenPerDirectoryAndProcess) {
  for (auto [first_writer, second_writer] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}}) {
    SCOPED_TRACE(testing::Message() << first_writer << second_writer);
    // Only a writer creates the lock file, so the first open is made as a writer whenever none
    // exists yet.
    auto first = open(first_writer || !dir.exists("held/records.lock"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(
        test::failed_with(open(second_writer), ErrorCode::lock_unavailable, std::string(kRecordsAlreadyOpenMessage)));
    // Read before the release below, after which the lock can no longer be asked.
    const std::uint64_t token = std::stoull((*first)->token());
    // Assigning an error drops the reference the result held, and that releases the lock.
    first = fail(ErrorCode::stale, "released");
    auto next = open(second_writer);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    // The refused open in between used up no token: after 5, the next successful open gets 6.
    EXPECT_EQ(std::stoull((*next)->token()), token + 1);
  }
}

TEST_F(RecordsLockTest, OnlyAWriterCreatesTheLockFile) {
  auto reader = open(false);
  ASSERT_TRUE(test::failed_with(reader, ErrorCode::recovery_required, kInconsistent));
  EXPECT_EQ(reader.error().source, std::optional<std::string>(std::strerror(ENOENT)));
  EXPECT_FALSE(dir.exists("held/records.lock"));

  // A reader allowed to read unlocked does so while no lock file appears:
  // one that does is a writer's, and the next session check fails.
  {
    UniqueFd parent = test::open_directory(dir.path());
    auto unlocked = open_records_database(parent.get(), "held", test::open_directory(dir.at("held")), false,
                                          AbsentLockFile::read_unlocked);
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
    EXPECT_TRUE((*unlocked)->unlocked());
    EXPECT_TRUE(begin_records_session(**unlocked).has_value());
    EXPECT_FALSE(dir.exists("held/records.lock"));
    dir.write("held/records.lock", "");
    EXPECT_TRUE(test::failed_with(begin_records_session(**unlocked), ErrorCode::recovery_required, kInconsistent));
    // Removed so that the writer below has to create the file itself; otherwise the mode checked
    // would be that of the file written by the test.
    std::filesystem::remove(dir.at("held/records.lock"));
  }

  ASSERT_TRUE(open(true).has_value());
  EXPECT_EQ(dir.mode("held/records.lock"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir.at("held/records.lock")), 0u);
}

TEST_F(RecordsLockTest, RefusesALockFileThatIsNotEmptyAndSingle) {
  const std::string lock = dir.at("held/records.lock");
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"one byte", [&] { dir.write("held/records.lock", "x"); }},
      {"second link", [&] { ASSERT_EQ(::link(lock.c_str(), dir.at("other").c_str()), 0); }},
      {"symbolic link",
       [&] {
         // The link leads to an empty file with a single link, which would pass by itself, so the
         // refusal is due to the link.
         std::filesystem::rename(lock, dir.at("other"));
         std::filesystem::create_symlink(dir.at("other"), lock);
       }},
      {"directory",
       [&] {
         std::filesystem::remove(lock);
         dir.mkdir("held/records.lock");
       }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    // Each case starts again from one valid, empty lock file. Removing "other" first also clears
    // the second link or the link's target left by the case before.
    std::filesystem::remove_all(dir.at("other"));
    std::filesystem::remove_all(lock);
    dir.write("held/records.lock", "");
    arrange();
    for (bool writer : {false, true})
      EXPECT_TRUE(test::failed_with(open(writer), ErrorCode::recovery_required, kInconsistent)) << writer;
  }
  // The failures left nothing registered.
  std::filesystem::remove_all(lock);
  // A failed open that stayed registered would make this one fail as already open.
  EXPECT_TRUE(open(true).has_value());
}

TEST_F(RecordsLockTest, RefusesANameWithSeparators) {
  for (const char* name : {"a/held", "held:x", "held\\x"}) {
    EXPECT_TRUE(test::failed_with(open(true, name), ErrorCode::recovery_required, kInconsistent)) << name;
    // The name is refused before the lock file is made, although a writer asked.
    EXPECT_FALSE(dir.exists("held/records.lock"));
  }
}

TEST_F(RecordsLockTest, HeldEntriesAreBoundedAt256MiB) {
  // 256 × 1024 × 1024 is 268,435,456, which is accepted; one byte more is not.
  for (auto [size, accepted] : {std::pair<off_t, bool>{268'435'456, true}, {268'435'457, false}}) {
    // Opened without truncation, so the second round grows the file of the first by one byte.
    UniqueFd file(::open(dir.at("held/big").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(file.get(), size), 0);
    UniqueFd held = test::open_directory(dir.at("held"));
    auto status = stat_held_entry(held.get(), "big");
    ASSERT_EQ(status.has_value(), accepted) << size;
    if (!accepted) {
      EXPECT_EQ(status.error(), held_object_changed());
    }
  }
}

TEST_F(RecordsLockTest, SessionFindsAReplacedHeldDirectory) {
  auto lock = open(true);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(begin_records_session(**lock).has_value());
  // The replacement has the same name and a valid lock file, so only the directory's identity can
  // give it away.
  std::filesystem::rename(dir.at("held"), dir.at("moved"));
  dir.mkdir("held");
  dir.write("held/records.lock", "");
  EXPECT_TRUE(test::failed_with(begin_records_session(**lock), ErrorCode::recovery_required, kInconsistent));
}

}  // namespace
}  // namespace tolo
