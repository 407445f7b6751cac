// Reading the earlier provider's stamp, and which of its claimed paths lie
// within the surface this provider owns.

#include <gtest/gtest.h>

#include "harness-runtime/src/maintenance/adopt_command.hpp"
#include "harness-runtime/src/maintenance/predecessor_record.hpp"
#include "platform/json/writer.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

// Decodes predecessor stamps from inline text and checks the fields, the bytes written back, the
// exact fault with its column, and which claimed paths the product's descriptor covers. The helper
// here turns a parse into one string, "decoded" on success, so a faulty stamp that is accepted
// shows as a plain text mismatch.
std::string fault(std::string_view text) {
  auto stamp = parse_predecessor(text);
  return stamp ? std::string("decoded") : stamp.error().display();
}

TEST(PredecessorStamp, ObjectAndArrayFormsDecodeAlike) {
  // The members stand out of their written order and `extra` is no known field: the object form
  // goes by name and passes over what it does not know.
  const auto object = parse_predecessor(
      R"({"managed_files":{"skills/b":"2","AGENTS.md":"1","skills/b":"3"},"extra":[1],"schema_version":1,)"
      R"("product_name":"old","build_version":"7","setup_id":"baseline","canonical_target":"/t"})");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(object->schema_version, 1u);
  EXPECT_EQ(object->setup_id, "baseline");
  EXPECT_EQ(object->canonical_target, "/t");
  // Sorted by bytes; a path given twice keeps its last value.
  EXPECT_EQ(object->managed_files, (std::map<std::string, std::string>{{"AGENTS.md", "1"}, {"skills/b", "3"}}));

  // The array form goes by position, in the order the round-trip stamp below lists its members,
  // with the file map sixth.
  const auto array = parse_predecessor(R"([1,"old","7","baseline","/t",{"AGENTS.md":"1","skills/b":"3"}])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->managed_files, object->managed_files);
  EXPECT_EQ(array->product_name, "old");
}

// A stamp as the earlier program leaves it (written compact here) reads
// back and writes again to the same bytes.
TEST(PredecessorStamp, RoundTripsByItsTable) {
  const std::string stamp =
      R"({"schema_version":1,"product_name":"olvent-tolo-setup","build_version":"0.9.1","setup_id":"baseline",)"
      R"("canonical_target":"/home/u/.tolo",)"
      R"("managed_files":{"AGENTS.md":"0c4e4bd0e3c1ab2b96dc1f2a4d2e1a0b8d8e1b3e6c0e0b2a7f2d3c4b5a697887",)"
      R"("skills/a/SKILL.md":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}})";
  auto decoded = parse_predecessor(stamp);
  ASSERT_TRUE(decoded) << decoded.error().display();
  // Compared as text, so member order and spacing count as well as values. The stamp's paths must
  // already be in byte order ("AGENTS.md" before "skills/..."), since the decoded map writes them
  // sorted.
  EXPECT_EQ(json::to_compact(predecessor_to_json(*decoded)), stamp);
}

TEST(PredecessorStamp, FaultsAreLocatedInTheText) {
  // Columns count from 1 and mark where reading stopped: the missing `setup_id` is known only at
  // the closing brace, column 102, and the array of 3 at its bracket, column 11. A field given
  // twice is refused here, unlike a path given twice inside managed_files.
  const struct {
    std::string_view text;
    std::string_view fault;
  } cases[] = {
      {R"({"schema_version":1,"product_name":"p","build_version":"b","canonical_target":"/t","managed_files":{}})",
       "missing field `setup_id` at line 1 column 102"},
      {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version` at line 1 column 37"},
      {R"([1,"p","b"])", "invalid length 3, expected struct Predecessor with 6 elements at line 1 column 11"},
      {R"([1,"p","b","s","/t",{},7])", "trailing characters at line 1 column 24"},
      {R"("stamp")", "invalid type: string \"stamp\", expected struct Predecessor at line 1 column 7"},
      {R"({"schema_version":1,"product_name":"p","build_version":"b","setup_id":"s","canonical_target":"/t",)"
       R"("managed_files":{"a":1}} )",
       "invalid type: integer `1`, expected a string at line 1 column 120"},
      {R"([1,"p","b","s","/t",{}] x)", "trailing characters at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.fault) << c.text;
}

TEST(PredecessorStamp, ClaimedPathsWithinTheOwnedSurface) {
  const auto& descriptor = product_descriptor();
  for (std::string_view inside : {"AGENTS.md", "skills/a/SKILL.md", "settings.json", "themes/dark.json"})
    EXPECT_TRUE(stamp_path_within_surface(descriptor, inside)) << inside;
  // A shared prefix is not enough ("skillsX/y"), and empty, "." or ".." segments are refused even
  // under an owned directory. The last path needs its length of 10, as a plain literal would end
  // at the NUL and test "skills/a" instead. The list's type is spelled out because its elements
  // mix literals with a string_view, which cannot be deduced.
  for (std::string_view outside : std::initializer_list<std::string_view>{"AGENTS.md.bak", "skillsX/y", "notes.txt", "skills/../x", "skills//x", "skills/",
                                   "skills/./x", "/AGENTS.md", "", std::string_view("skills/a\0b", 10)})
    EXPECT_FALSE(stamp_path_within_surface(descriptor, outside)) << outside;
}

}  // namespace
}  // namespace tolo
