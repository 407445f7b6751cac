#include <gtest/gtest.h>

#include "platform/config_text/json_root_editor.hpp"

namespace tolo::config_text {
namespace {

// The reversible layout: members lent to a user's file and handed back. The
// tidy layout is shown through the structured edits that use it.
JsonRootEditor object(std::string_view text) {
  auto parsed = JsonRootEditor::reversible(text, {});
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(*JsonRootEditor::reversible("{}", {}));
}

// Whatever the layout, adding members and taking them away again gives the
// text back byte for byte, and the members in between read as JSON.
TEST(ReversibleRootEdits, AddingAndRemovingMembersGivesTheTextBack) {
  struct Case {
    std::string text;
    std::string with_added;  // after put("model", "\"m\"") and put("n", "1")
  };
  const std::vector<Case> cases = {
      {"{}", R"({"model":"m","n":1})"},
      {" { }\n", R"( {"model":"m","n":1 })" "\n"},
      {R"({"theme":"dark"})", R"({"theme":"dark","model":"m","n":1})"},
      {"{\n  \"theme\": \"dark\"\n}\n", "{\n  \"theme\": \"dark\",\n  \"model\": \"m\",\n  \"n\": 1\n}\n"},
      {"{\"a\" :[1, 2] ,\n\t\"b\"\t:\t{\"c\": null}}", "{\"a\" :[1, 2] ,\n\t\"b\"\t:\t{\"c\": null},\n\t\"model\"\t:\t\"m\",\n\t\"n\"\t:\t1}"},
      {R"({"k:\"x":1})", R"({"k:\"x":1,"model":"m","n":1})"},
  };
  for (const auto& c : cases) {
    JsonRootEditor t = object(c.text);
    t.put("model", "\"m\"");
    t.put("n", "1");
    EXPECT_EQ(t.text(), c.with_added) << c.text;
    EXPECT_TRUE(json::read(t.text())) << t.text();
    EXPECT_TRUE(t.remove("model"));
    EXPECT_TRUE(t.remove("n"));
    EXPECT_EQ(t.text(), c.text);
  }
}

TEST(ReversibleRootEdits, ReplacesInPlaceAndRemovesWithTheComma) {
  JsonRootEditor t = object("{ \"a\": 1,\n  \"b\": [2],\n  \"c\": 3 }");
  EXPECT_EQ(t.value_text("b"), "[2]");
  EXPECT_EQ(t.value_text("z"), std::nullopt);
  t.put("b", "{\"x\":true}");
  EXPECT_EQ(t.text(), "{ \"a\": 1,\n  \"b\": {\"x\":true},\n  \"c\": 3 }");
  EXPECT_TRUE(t.remove("a"));  // the next member moves up to the brace
  EXPECT_EQ(t.text(), "{ \"b\": {\"x\":true},\n  \"c\": 3 }");
  EXPECT_TRUE(t.remove("c"));
  EXPECT_EQ(t.text(), "{ \"b\": {\"x\":true} }");
  EXPECT_FALSE(t.remove("c"));
  EXPECT_TRUE(t.remove("b"));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.text(), "{ }");

  // A member named twice counts by its last value; removal takes both, and
  // an escaped name is the name it spells.
  JsonRootEditor dup = object(R"({"a":1,"b":2,"\u0061":3})");
  EXPECT_EQ(dup.value_text("a"), "3");
  dup.put("a", "4");
  EXPECT_EQ(dup.text(), R"({"a":1,"b":2,"\u0061":4})");
  EXPECT_TRUE(dup.remove("a"));
  EXPECT_EQ(dup.text(), R"({"b":2})");
}

TEST(ReversibleRootEdits, OnlyOneJsonObjectParses) {
  for (std::string_view text : {"[]", "1", "\"{}\"", "{", "{}{}", "{\"a\":1,}", "", "\xef\xbb\xbf{}"})
    EXPECT_FALSE(JsonRootEditor::reversible(text, {})) << text;
  EXPECT_FALSE(JsonRootEditor::reversible("{\"a\":[[[1]]]}", {.max_depth = 2}));
  EXPECT_FALSE(JsonRootEditor::reversible("{\"a\":1}", {.max_bytes = 6}));
}

}  // namespace
}  // namespace tolo::config_text
