#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "storage/atomic/durable_batch.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// However many files and directories wait, the batch holds a bounded number
// of descriptors: an archive of 65,536 entries must not exhaust them. A
// small window keeps the writebacks on the caller's thread, a larger one
// hands them to the batch's own.
TEST(DurableBatch, HoldsABoundedNumberOfDescriptors) {
  for (const std::size_t window : {std::size_t{4}, std::size_t{16}}) {
    Scratch dir;
    UniqueFd anchor(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int before = open_descriptors();
    auto opened = DurableBatch::open(anchor.get(), window);
    ASSERT_TRUE(opened.has_value());
    DurableBatch& durable = *opened;
    for (int i = 0; i < 80; ++i) {
      const std::string name = "d" + std::to_string(i);
      dir.mkdir(name);
      {
        UniqueFd directory(::open(dir.at(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        UniqueFd again(::open(dir.at(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(durable.add_directory(directory.get()).has_value());
        ASSERT_TRUE(durable.add_directory(again.get()).has_value());
        UniqueFd file(::open(dir.at(name + "/f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(file.get(), "x", 1), 1);
        ASSERT_TRUE(durable.add_file(std::move(file)).has_value());
      }
      // the window waiting for writeback, as many handed over to start, and
      // the one being started
      ASSERT_LE(open_descriptors(), before + 1 + 2 * static_cast<int>(window) + 1) << window;
    }
    EXPECT_TRUE(durable.sync_files().has_value());
    EXPECT_TRUE(durable.sync_directories().has_value());
    EXPECT_EQ(open_descriptors(), before + 1) << window;  // the anchor's readable handle
  }
}

}  // namespace
}  // namespace tolo
