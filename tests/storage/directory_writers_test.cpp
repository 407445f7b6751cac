#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage/atomic/directory_writers.hpp"
#include "storage/atomic/durable_batch.hpp"
#include "storage/atomic/placed_files.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

struct Planned {
  std::string directory;
  std::string name;
  std::string content;
};

// Files spread over directories, some with many files (shared out in
// groups), handed over in order: every one lands with its bytes and mode.
TEST(DirectoryWriters, WritesEveryFileWithItsMode) {
  Scratch s;
  std::vector<Planned> files;
  for (int d = 0; d < 6; ++d) {
    s.mkdir("d" + std::to_string(d));
    for (int f = 0; f < (d == 2 ? 150 : 7); ++f)
      files.push_back({"d" + std::to_string(d), "f" + std::to_string(f), std::string(f * 13 + d, 'a' + d)});
  }
  s.write("d1/f3", "an older file, replaced");
  {
    DirectoryWriters writers;
    for (std::size_t i = 0; i < files.size(); ++i) {
      UniqueFd dir(::open(s.at(files[i].directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(dir);
      writers.add(files[i].directory, dir.get(), s.at(files[i].directory + "/" + files[i].name), files[i].content,
                  i % 2 ? std::optional<mode_t>(0755) : std::optional<mode_t>(0600));
    }
    ASSERT_TRUE(writers.wait());
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string relative = files[i].directory + "/" + files[i].name;
    EXPECT_EQ(s.read(relative), files[i].content) << relative;
    EXPECT_EQ(test::mode_of(s.at(relative)), i % 2 ? 0755u : 0600u) << relative;
    EXPECT_FALSE(test::path_exists(s.at(files[i].directory + "/." + files[i].name + ".staging"))) << relative;
  }
}

// Two files cannot take their names (a non-empty directory stands there);
// whichever fails first in time, the failure answered is that of the first
// handed over, as if the files had been written one by one, and every file
// before it is written.
TEST(DirectoryWriters, TheFirstFailureInOrderIsAnswered) {
  Scratch s;
  std::vector<Planned> files;
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 40; ++f) files.push_back({"d" + std::to_string(d), "f" + std::to_string(f), "x"});
  s.write("d1/f5/inside", "blocks the name");    // handed over as the 46th
  s.write("d0/f30/inside", "blocks the name");   // the 31st
  s.write("d3/f0/inside", "blocks the name");    // the 121st
  for (int d = 0; d < 4; ++d) s.mkdir("d" + std::to_string(d));
  DirectoryWriters writers;
  for (const Planned& file : files) {
    UniqueFd dir(::open(s.at(file.directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    writers.add(file.directory, dir.get(), s.at(file.directory + "/" + file.name), file.content, std::nullopt);
  }
  auto result = writers.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "cannot promote " + s.at("d0/.f30.staging") + " to " + s.at("d0/f30") + ": Is a directory");
  for (int f = 0; f < 30; ++f) EXPECT_EQ(s.read("d0/f" + std::to_string(f)), "x") << f;
  EXPECT_EQ(s.read("d1/f5/inside"), "blocks the name");
  // Nothing is left staged, named or not.
  for (const Planned& file : files)
    EXPECT_FALSE(test::path_exists(s.at(file.directory + "/." + file.name + ".staging"))) << file.name;
  // Reusable once answered.
  UniqueFd dir(::open(s.at("d2").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  writers.add("d2", dir.get(), s.at("d2/late"), "late", std::nullopt);
  EXPECT_TRUE(writers.wait());
  EXPECT_EQ(s.read("d2/late"), "late");
}

// Under a batch that notes placed files, files are staged before any takes
// its name, so their notes are written together; more directories than
// stay held while staged are named as they come. Each file as it stands
// reads as placed.
TEST(DirectoryWriters, EveryFileWrittenReadsAsPlaced) {
  Scratch s;
  std::vector<Planned> files;
  for (int d = 0; d < 300; ++d) {
    s.mkdir("d" + std::to_string(d));
    for (int f = 0; f < (d == 7 ? 40 : 1); ++f)
      files.push_back({"d" + std::to_string(d), "f" + std::to_string(f), std::to_string(d * 100 + f)});
  }
  auto batch = DurableBatch::open(s.path());
  ASSERT_TRUE(batch.has_value());
  auto notes = open_placed_notes(s.at("notes"));
  ASSERT_TRUE(notes.has_value());
  batch->note_placed_files(std::move(*notes));
  {
    DeferredDurability deferred(std::move(*batch));
    DirectoryWriters writers;
    for (const Planned& file : files) {
      UniqueFd dir(::open(s.at(file.directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      writers.add(file.directory, dir.get(), s.at(file.directory + "/" + file.name), file.content, std::nullopt);
    }
    ASSERT_TRUE(writers.wait());
    ASSERT_TRUE(deferred.finish());
  }
  const auto placed = read_placed_notes(s.at("notes"));
  ASSERT_TRUE(placed.has_value() && placed->has_value());
  EXPECT_EQ((*placed)->size(), files.size());
  for (const Planned& file : files) {
    UniqueFd fd(::open(s.at(file.directory + "/" + file.name).c_str(), O_RDONLY | O_CLOEXEC));
    auto now = identify_placed_file(fd.get());
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE((*placed)->contains(*now)) << file.directory << "/" << file.name;
  }
}

}  // namespace
}  // namespace tolo
