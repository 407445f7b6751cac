#include <gtest/gtest.h>

#include "platform/json/object_text.hpp"

namespace tolo::json {
namespace {

ObjectText object(std::string_view text) {
  auto parsed = ObjectText::parse(text, {});
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(*ObjectText::parse("{}", {}));
}

// Whatever the layout, adding members and taking them away again gives the
// text back byte for byte, and the members in between read as JSON.
TEST(ObjectText, AddingAndRemovingMembersGivesTheTextBack) {
  struct Case {
    std::string text;
    std::string with_added;  // after set("model", "\"m\"") and set("n", "1")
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
    ObjectText t = object(c.text);
    t.set("model", "\"m\"");
    t.set("n", "1");
    EXPECT_EQ(t.text(), c.with_added) << c.text;
    EXPECT_TRUE(read(t.text())) << t.text();
    EXPECT_TRUE(t.erase("model"));
    EXPECT_TRUE(t.erase("n"));
    EXPECT_EQ(t.text(), c.text);
  }
}

TEST(ObjectText, ReplacesInPlaceAndRemovesWithTheComma) {
  ObjectText t = object("{ \"a\": 1,\n  \"b\": [2],\n  \"c\": 3 }");
  EXPECT_EQ(t.value_text("b"), "[2]");
  EXPECT_EQ(t.value_text("z"), std::nullopt);
  t.set("b", "{\"x\":true}");
  EXPECT_EQ(t.text(), "{ \"a\": 1,\n  \"b\": {\"x\":true},\n  \"c\": 3 }");
  EXPECT_TRUE(t.erase("a"));  // the next member moves up to the brace
  EXPECT_EQ(t.text(), "{ \"b\": {\"x\":true},\n  \"c\": 3 }");
  EXPECT_TRUE(t.erase("c"));
  EXPECT_EQ(t.text(), "{ \"b\": {\"x\":true} }");
  EXPECT_FALSE(t.erase("c"));
  EXPECT_TRUE(t.erase("b"));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.text(), "{ }");

  // A member named twice counts by its last value; removal takes both, and
  // an escaped name is the name it spells.
  ObjectText dup = object(R"({"a":1,"b":2,"\u0061":3})");
  EXPECT_EQ(dup.value_text("a"), "3");
  dup.set("a", "4");
  EXPECT_EQ(dup.text(), R"({"a":1,"b":2,"\u0061":4})");
  EXPECT_TRUE(dup.erase("a"));
  EXPECT_EQ(dup.text(), R"({"b":2})");
}

TEST(ObjectText, OnlyOneJsonObjectParses) {
  for (std::string_view text : {"[]", "1", "\"{}\"", "{", "{}{}", "{\"a\":1,}", "", "\xef\xbb\xbf{}"})
    EXPECT_FALSE(ObjectText::parse(text, {})) << text;
  EXPECT_FALSE(ObjectText::parse("{\"a\":[[[1]]]}", {.max_depth = 2}));
  EXPECT_FALSE(ObjectText::parse("{\"a\":1}", {.max_bytes = 6}));
}

}  // namespace
}  // namespace tolo::json
