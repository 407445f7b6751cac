/*
 * Checks two name rules: which strings count as strict relative paths, optionally with a length
 * limit, and which count as the name of a single directory entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/fs/plain_names.hpp"

namespace tolo {
namespace {

using namespace std::string_literals;

TEST(PlainNames, StrictRelativePaths) {
  struct Case {
    std::string path;
    bool strict;
  };
  const Case cases[] = {
      {"AGENTS.md", true},          {"skills/a/SKILL.md", true}, {".hidden/x", true},
      {"a..b/c", true},             {"", false},                 {"/etc/passwd", false},
      {"a//b", false},              {"a/", false},               {"./a", false},
      {"a/./b", false},             {"a/../b", false},           {"..", false},
      {"a/b\0c"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_strict_relative_path(c.path), c.strict) << c.path;
  // The limit applies to each component and not to the whole path: "abc/de" has six characters but
  // none of its parts exceeds 3, while "abcd" has 4.
  EXPECT_TRUE(is_strict_relative_path("abc/de", 3));
  EXPECT_FALSE(is_strict_relative_path("abcd/e", 3));
}

TEST(PlainNames, SingleEntryNames) {
  for (std::string name : {"records.lock", ".olvent-software", "a b"}) EXPECT_TRUE(is_single_entry_name(name)) << name;
  for (std::string name : {""s, "."s, ".."s, "a/b"s, "/"s, "a\0b"s}) EXPECT_FALSE(is_single_entry_name(name)) << name;
}

}  // namespace
}  // namespace tolo
