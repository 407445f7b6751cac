/*
 * Checks that archive entries cannot be written outside their destination, first by judging path
 * strings alone and then by creating files in a scratch tree whose links lead out of it. The tree
 * test runs as one sequence: the destination is opened on a directory descriptor held to the end
 * of the test, and later steps rely on files and links that earlier ones left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "software/extraction/destination.hpp"
#include "software/extraction/entry_paths.hpp"
#include "support/records_fixture.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

TEST(EntryPaths, ArchivePathsStayRelativeAndInside) {
  for (const char* accepted : {"a", "a/b", "a/./b", "a//b", "./a", "a/", "...", "a..b/c", "\u00e9t\u00e9"})
    EXPECT_TRUE(validate_archive_entry_path(accepted).has_value()) << accepted;
  // Two dots are refused even where the path would end up inside: a/../b would come to b. The NUL
  // case passes a length of 3, since a string built from the plain literal would end at the NUL
  // and be the acceptable "a".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "archive entry has an empty path"},
      {"/a", "archive entry /a is an absolute path"},
      {"\\a", "archive entry \\a is an absolute path"},
      {"a\\b", "archive entry a\\b contains a backslash, which names a different file on each system"},
      {std::string("a\0b", 3), "archive entry path contains a NUL byte"},
      {"C:x", "archive entry C:x carries a drive letter"},
      {"..", "archive entry .. climbs out of the destination"},
      {"a/..", "archive entry a/.. climbs out of the destination"},
      {"a/../b", "archive entry a/../b climbs out of the destination"},
  };
  for (const auto& [path, message] : refused)
    EXPECT_TRUE(test::failed_with(validate_archive_entry_path(path), ErrorCode::integrity_mismatch, message)) << path;

  EXPECT_TRUE(check_inside_destination("/p/.stage", "/p/.stage/a/b").has_value());
  EXPECT_TRUE(check_inside_destination("/p/.stage", "/p//.stage/./a").has_value());
  EXPECT_TRUE(test::failed_with(check_inside_destination("/p/.stage", "/p/.stage/../x"),
                                ErrorCode::integrity_mismatch, "/p/.stage/../x is not inside /p/.stage"));
  // The text /p/.stagex/a begins with /p/.stage, so a plain prefix comparison would accept it;
  // whole components have to match.
  EXPECT_TRUE(test::failed_with(check_inside_destination("/p/.stage", "/p/.stagex/a"), ErrorCode::integrity_mismatch,
                                "/p/.stagex/a is not inside /p/.stage"));
}

TEST(EntryPaths, PortableNames) {
  for (const char* accepted : {"a", "com0", "LPT0", "auxiliary", "cons.d", ".hidden", "com10", "caf\u00e9", "a b"})
    EXPECT_TRUE(check_portable_name(accepted).has_value()) << accepted;
  for (const char* refused : {"", "aux.txt", "con.d", "Com1", "lpt\u00b3.log", "COM\u00b9", "nul", "PRN.x.y", "x.", "x ",
                              "a:b", "a\x01", "a\x1f", "a*", "a\"", "a<", "a>", "a?", "a|", "a\\b", "a/b", "\xff"}) {
    auto checked = check_portable_name(refused);
    ASSERT_FALSE(checked.has_value()) << refused;
    EXPECT_EQ(checked.error().text, kDestinationRefusalText);
  }
}

TEST(Destination, CreatesBeneathItsDescriptorAndNeverThroughALink) {
  Scratch dir;
  dir.mkdir("stage");
  dir.write("outside/file", "untouched");
  dir.symlink(dir.at("outside"), "stage/dirlink");
  dir.symlink(dir.at("outside/file"), "stage/filelink");
  dir.write("stage/existing", "old");
  UniqueFd stage = test::open_directory(dir.at("stage"));
  auto destination = ExtractionDestination::open(stage.get(), dir.at("stage"));
  ASSERT_TRUE(destination.has_value());

  auto made = destination->create_file("a/b/./c");
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_TRUE(dir.exists("stage/a/b/c"));
  EXPECT_TRUE(destination->open_directory("a/b").has_value());  // an existing one is fine

  // System error texts come from the creation itself, which never reuses an existing file; the
  // fixed refusal text marks names rejected by rule. The a/b/c cases need the file created above.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"dirlink/x", "Not a directory"},  // the link is never followed, so it is no directory
      {"filelink", "File exists"},
      {"existing", "File exists"},
      {"a/b/c", "File exists"},
      {"a/b/c/d", "Not a directory"},
      {"../escape", std::string(kDestinationRefusalText)},
      {"a/aux/x", std::string(kDestinationRefusalText)},
      {"a/b:c", std::string(kDestinationRefusalText)},
  };
  for (const auto& [path, text] : refused) {
    auto file = destination->create_file(path);
    ASSERT_FALSE(file.has_value()) << path;
    EXPECT_EQ(file.error().text, text) << path;
  }
  EXPECT_EQ(dir.read("outside/file"), "untouched");
  EXPECT_FALSE(dir.exists("outside/x"));
  EXPECT_EQ(dir.read("stage/existing"), "old");
  // A directory swapped for a link after it was opened is not written
  // through either: the next walk meets the link.
  EXPECT_TRUE(destination->create_file("a/d/f").has_value());
  // After these moves both the new a and the old one, now a2, hold a link at d. The creation must
  // therefore fail whether the walk starts from the name or from a handle kept on the old
  // directory.
  std::filesystem::rename(dir.at("stage/a/d"), dir.at("moved"));
  dir.symlink(dir.at("outside"), "stage/a/d");
  std::filesystem::rename(dir.at("stage/a"), dir.at("stage/a2"));
  dir.mkdir("stage/a");
  dir.symlink(dir.at("outside"), "stage/a/d");
  EXPECT_FALSE(destination->create_file("a/d/g").has_value());
  EXPECT_FALSE(dir.exists("outside/g"));
  EXPECT_TRUE(destination->make_durable("files", "directories").has_value());
}

TEST(Destination, FindsTheExecutableAmongFilesOnly) {
  // The fourth field marks a directory, which is why "tolo" is not found although an entry has
  // that name.
  const std::vector<ExtractedEntry> entries = {{"tolo", 0, 0755, true}, {"tolo/tolo", 5, 0755, false}};
  EXPECT_TRUE(find_archive_entry(entries, "tolo/tolo"));
  EXPECT_FALSE(find_archive_entry(entries, "tolo"));
  EXPECT_FALSE(find_archive_entry(entries, "tolo/tolo/"));
}

}  // namespace
}  // namespace tolo
