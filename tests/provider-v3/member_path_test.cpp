/*
 * Holds validate_bundle_member_path to an exact answer for sample paths. The first test expects a
 * reason code and the full message; many of its paths break more than one rule, so the message
 * also settles which rule is asked first. The second feeds near misses and paths exactly at the
 * length limits, which a rule grown too wide would refuse.
 */
#include <gtest/gtest.h>

#include "provider-v3/src/bundle/member_path.hpp"

namespace tolo {
namespace {

// The table fills this by position, so the order of the fields matters.
struct PathCase {
  std::string path;
  ReasonCode reason;
  std::string message;
};

TEST(BundleMemberPath, RefusesUnsafePathsInRuleOrder) {
  // One byte over the limit for a whole path. It is also one segment far over 255 bytes, so its
  // message shows that the total is checked before the segments.
  const std::string long_path = std::string(1025, 'a');
  // 7 + 256 = 263 bytes in all, well under 1024, so the segment limit is what refuses it.
  const std::string long_segment = "skills/" + std::string(256, 'b');
  // c:x also has a colon inside its segment, but the drive letter is reported first. A device name
  // is compared without regard to case up to the first period, so Lpt1.tar.gz counts as lpt1. The
  // bytes C2 85 are a single control character in UTF-8, U+0085.
  const std::vector<PathCase> cases = {
      {"", ReasonCode::path_not_relative, "a bundle path is not empty"},
      {long_path, ReasonCode::limit_exceeded, long_path + " is longer than 1024 bytes"},
      {"/etc/passwd", ReasonCode::path_not_relative, "/etc/passwd is not relative"},
      {"~/x", ReasonCode::path_not_relative, "~/x is not relative"},
      // The first-byte rule comes before the backslash rule.
      {"\\share\\x", ReasonCode::path_not_relative, "\\share\\x is not relative"},
      {"c:x", ReasonCode::path_not_relative, "c:x carries a drive letter"},
      {"a/../b", ReasonCode::path_escapes_target, "a/../b climbs out of the target"},
      {"a/./b", ReasonCode::path_not_relative, "a/./b has an empty or bare-dot segment"},
      {"a//b", ReasonCode::path_not_relative, "a//b has an empty or bare-dot segment"},
      {"a/b/", ReasonCode::path_not_relative, "a/b/ has an empty or bare-dot segment"},
      {long_segment, ReasonCode::limit_exceeded, long_segment + " has a segment longer than 255 bytes"},
      {"nul.json", ReasonCode::path_not_relative,
       "nul.json has the segment nul.json, which names the reserved device nul on Windows -- with or without an "
       "extension, and in any case"},
      {"x/AUX", ReasonCode::path_not_relative,
       "x/AUX has the segment AUX, which names the reserved device aux on Windows -- with or without an extension, "
       "and in any case"},
      {"COM¹.txt", ReasonCode::path_not_relative,
       "COM¹.txt has the segment COM¹.txt, which names the reserved device com¹ on Windows -- with or without an "
       "extension, and in any case"},
      {"Lpt1.tar.gz", ReasonCode::path_not_relative,
       "Lpt1.tar.gz has the segment Lpt1.tar.gz, which names the reserved device lpt1 on Windows -- with or "
       "without an extension, and in any case"},
      {"what?.md", ReasonCode::path_not_relative,
       "what?.md has the segment what?.md, which carries ?, one of the characters Windows reserves inside a name"},
      // The segment rules come before the control-character rule; the path
      // is shown as written, its control character too.
      {"a/b\x01*", ReasonCode::path_not_relative,
       "a/b\x01* has the segment b\x01*, which carries *, one of the characters Windows reserves inside a name"},
      {"notes:draft.md", ReasonCode::path_not_relative,
       "notes:draft.md has the segment notes:draft.md, which carries a colon; on Windows that opens an alternate "
       "data stream rather than naming a file, wherever in the segment it appears"},
      {"docs./a", ReasonCode::path_not_relative,
       "docs./a has the segment docs., which ends in a space or a period; Windows does not give a file or "
       "directory such a name"},
      {"a/b ", ReasonCode::path_not_relative,
       "a/b  has the segment b , which ends in a space or a period; Windows does not give a file or directory "
       "such a name"},
      {"a/b\x7F", ReasonCode::path_not_relative, "a/b\x7F contains a control character"},
      {"a/b\xC2\x85", ReasonCode::path_not_relative, "a/b\xC2\x85 contains a control character"},
      {"skills\\a.md", ReasonCode::path_not_relative, "skills\\a.md uses a backslash separator"},
      {".env", ReasonCode::special_file_not_allowed, ".env is named like a credential and is refused by name"},
      {"x/.env.local", ReasonCode::special_file_not_allowed,
       "x/.env.local is named like a credential and is refused by name"},
      {"deploy.pem", ReasonCode::special_file_not_allowed,
       "deploy.pem is named like a credential and is refused by name"},
      {"config/credentials", ReasonCode::special_file_not_allowed,
       "config/credentials is named like a credential and is refused by name"},
  };
  for (const auto& c : cases) {
    auto result = validate_bundle_member_path(c.path);
    // error() needs a failed result, so an accepted path ends the test here.
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().reason, c.reason) << c.path;
    // Many rules share path_not_relative; the message tells which one refused.
    EXPECT_EQ(result.error().message, c.message) << c.path;
  }
}

TEST(BundleMemberPath, AcceptsOrdinaryNames) {
  // 260 bytes, with a last segment of exactly 255.
  const std::string longest = std::string(4, 'd') + "/" + std::string(255, 'e');
  // aux_file and nullable merely begin with a device name. .ENV and deploy.PEM pass because
  // credential names, unlike device names, are matched by case. The last byte of ß in UTF-8 is 9F,
  // a control code if read alone, so the check must see characters and not bytes.
  for (std::string path : {"skills/demo/SKILL.md", "AGENTS.md", "aux_file", "nullable", "console/con1", ".ENV",
                           "deploy.PEM", "credentials.md", "a.b/c", "ümlaut/ß.md"})
    EXPECT_TRUE(validate_bundle_member_path(path)) << path;
  EXPECT_TRUE(validate_bundle_member_path(longest));
  // 204 + 4 * (1 + 204) = 1024, with every segment under 255, so the total alone is at its limit.
  std::string exactly_1024 = std::string(204, 'x');
  for (int k = 0; k < 4; ++k) exactly_1024 += "/" + std::string(204, 'x');
  ASSERT_EQ(exactly_1024.size(), 1024u);
  EXPECT_TRUE(validate_bundle_member_path(exactly_1024));
}

}  // namespace
}  // namespace tolo
