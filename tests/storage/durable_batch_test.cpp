#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/atomic/durable_batch.hpp"
#include "storage/atomic/placed_files.hpp"
#include "storage/atomic/replace.hpp"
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

// A batch on `anchor` that notes the files it is handed in `notes`.
DurableBatch noting_batch(const std::string& anchor, const std::string& notes) {
  auto opened = DurableBatch::open(anchor);
  EXPECT_TRUE(opened.has_value());
  auto notes_fd = open_placed_notes(notes);
  EXPECT_TRUE(notes_fd.has_value());
  opened->note_placed_files(std::move(*notes_fd));
  return std::move(*opened);
}

// A noting batch notes each file it is handed before the file takes its
// name, so that the file put in place reads as placed; the same file
// appended to afterwards, or other bytes put at its name anew, do not; a
// note cut short by a crash is passed over.
TEST(DurableBatch, NotesTheFilesItIsHandedAsPlaced) {
  Scratch dir;
  const std::string notes = dir.at("notes");
  {
    DeferredDurability deferred(noting_batch(dir.path(), notes));
    ASSERT_TRUE(replace_file_atomically(dir.at("a"), "placed bytes\n").has_value());
    ASSERT_TRUE(replace_file_atomically(dir.at("b"), "other bytes\n").has_value());
    ASSERT_TRUE(deferred.finish().has_value());
  }
  const auto identify = [&](const std::string& name) {
    UniqueFd fd(::open(dir.at(name).c_str(), O_RDONLY | O_CLOEXEC));
    auto file = identify_placed_file(fd.get());
    EXPECT_TRUE(file.has_value());
    return *file;
  };
  const PlacedFile a = identify("a");
  const PlacedFile b = identify("b");
  {
    // cut short: no line end
    UniqueFd fd(::open(notes.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(::write(fd.get(), "1 2 ab", 6), 6);
  }
  const auto read = read_placed_notes(notes);
  ASSERT_TRUE(read.has_value() && read->has_value());
  const std::optional<PlacedFiles>& placed = *read;
  EXPECT_EQ(*placed, (PlacedFiles{a, b}));

  {
    UniqueFd fd(::open(dir.at("a").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(::write(fd.get(), "mine\n", 5), 5);
  }
  EXPECT_FALSE(placed->contains(identify("a")));
  ASSERT_TRUE(replace_file_atomically(dir.at("b"), "other bytes\n").has_value());
  EXPECT_FALSE(placed->contains(identify("b")));  // the same bytes, put there anew
  const auto absent = read_placed_notes(dir.at("absent"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// Files staged under a noting batch are noted from the bytes as written,
// all in one write made before the first of them takes its name: nothing
// is appended while they are staged, and a file handed over without the
// digest of its bytes is not noted at all.
TEST(DurableBatch, NotesStagedFilesInOneWriteBeforeAnyTakesItsName) {
  Scratch dir;
  const std::string notes = dir.at("notes");
  DeferredDurability deferred(noting_batch(dir.path(), notes));
  UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::vector<std::string> names{"a", "b", "c"};
  for (const std::string& name : names) ASSERT_TRUE(stage_file_at(at.get(), name, "bytes of " + name, {}).has_value());
  {
    UniqueFd unnoted(::open(dir.at("unnoted").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(unnoted.get(), "x", 1), 1);
    ASSERT_TRUE(DeferredDurability::current()->add_file(std::move(unnoted)).has_value());
  }
  EXPECT_EQ(dir.read("notes"), "");
  ASSERT_TRUE(name_staged_file_at(at.get(), "a").has_value());
  const std::string written = dir.read("notes");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
  for (const char* name : {"b", "c"}) ASSERT_TRUE(name_staged_file_at(at.get(), name).has_value());
  ASSERT_TRUE(deferred.finish().has_value());
  EXPECT_EQ(dir.read("notes"), written);

  const auto read = read_placed_notes(notes);
  ASSERT_TRUE(read.has_value() && read->has_value());
  PlacedFiles expected;
  for (const std::string& name : names) {
    UniqueFd fd(::open(dir.at(name).c_str(), O_RDONLY | O_CLOEXEC));
    auto file = identify_placed_file(fd.get());
    ASSERT_TRUE(file.has_value());
    expected.insert(*file);
  }
  EXPECT_EQ(**read, expected);
}

}  // namespace
}  // namespace tolo
