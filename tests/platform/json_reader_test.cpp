/*
 * Feeds text to the JSON reader and checks what it accepts, what it refuses and with which message
 * and position, and writes accepted values back in compact form to compare them with the source.
 * Options passed to each read set the limits on depth, bytes and values, the treatment of repeated
 * keys, and whether comments and trailing commas are allowed. Numbers get the closest look,
 * because they carry a kind and their source spelling as well as a value. The writer's string
 * escapes are checked at the end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace tolo::json {
namespace {

struct Refusal {
  std::string text;
  std::string message;  // the whole display, with its position
};

TEST(JsonReader, RefusesMalformedText) {
  // All cases use the default options, so a repeated key is refused too. Lines and columns count
  // from 1, except that empty text ends at column 0. A bad UTF-8 sequence is placed at its first
  // byte, a lone surrogate escape at its last hex digit.
  const std::vector<Refusal> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},     // overlong slash
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "invalid number at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"\n\n  {\"a\":1,\"a\":2}", "duplicate field `a` at line 3 column 12"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // a byte-order mark is not JSON
  };
  for (const auto& c : cases) {
    auto result = read(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().display(), c.message) << c.text;
    // The bound tells a caller whether a limit stopped the read; malformed text leaves it at none.
    EXPECT_EQ(result.error().bound, Bound::none) << c.text;
  }
}

TEST(JsonReader, DepthAndSizeAreBoundedByTheCaller) {
  // The default depth limit is inclusive: 128 nested arrays are read, and the one more pair of
  // brackets added below is refused.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(read(deep));
  std::string deeper = "[" + deep + "]";
  auto refused = read(deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  EXPECT_EQ(refused.error().bound, Bound::depth);
  EXPECT_EQ(read("{\"a\":{}}", {.max_depth = 1}).error().bound, Bound::depth);
  EXPECT_TRUE(read("[[]]", {.max_depth = 2}));
  EXPECT_EQ(read("[1,2]", {.max_bytes = 4}).error().bound, Bound::bytes);
}

TEST(JsonReader, DuplicatePolicies) {
  const std::string text = R"({"a":1,"b":2,"a":3})";
  EXPECT_FALSE(read(text, {.duplicates = Duplicates::Refuse}));

  // The later value takes the place of the first one, so a stays ahead of b in the output.
  auto last = read(text, {.duplicates = Duplicates::KeepLast});
  ASSERT_TRUE(last);
  EXPECT_EQ(to_compact(*last), R"({"a":3,"b":2})");

  // All three members survive in source order, which is why the compact output equals the input.
  auto all = read(text, {.duplicates = Duplicates::KeepAll});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->as_object().has_duplicate_keys());
  EXPECT_EQ(to_compact(*all), text);

  // Large objects switch to an index; duplicates must still be found.
  std::string big = "{";
  // Each member leaves a comma behind, so the repeated k7 can close the object as its 41st member.
  for (int k = 0; k < 40; ++k) big += fmt::format("\"k{}\":{},", k, k);
  big += "\"k7\":0}";
  EXPECT_FALSE(read(big));
}

TEST(JsonReader, NumbersKeepTheirKindAndText) {
  struct Case {
    std::string text;
    Number::Kind kind;
  };
  // Integers stay exact while they fit 64 bits: 18446744073709551615 is the largest unsigned value
  // and -9223372036854775808 the smallest signed one, and one step past either becomes Float. -0
  // is Float as well, since an integer zero has no sign.
  const std::vector<Case> cases = {
      {"0", Number::Kind::Unsigned},
      {"18446744073709551615", Number::Kind::Unsigned},
      {"-9223372036854775808", Number::Kind::Negative},
      {"18446744073709551616", Number::Kind::Float},
      {"-9223372036854775809", Number::Kind::Float},
      {"-0", Number::Kind::Float},
      {"1.0", Number::Kind::Float},
      {"1E+3", Number::Kind::Float},
      {"0.1000000000000000055511151231257827", Number::Kind::Float},
      {"1e400", Number::Kind::Float},
      {"1.5e-400", Number::Kind::Float},
      {"-2E+999", Number::Kind::Float},
      {"0.0000000001e-320", Number::Kind::Float},
      {"1" + std::string(400, '0'), Number::Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_number().kind, c.kind) << c.text;
    EXPECT_EQ(to_compact(*v), c.text) << "the source spelling is written back unchanged";
  }
  EXPECT_EQ(read("18446744073709551615")->as_u64(), UINT64_MAX);
  EXPECT_EQ(read("-9223372036854775808")->as_number().i, INT64_MIN);
}

// Digits and exponent count together: 0.0000000001e+320 is 1e310, above the largest double of
// about 1.8e308, while 100e-400 is 1e-398, below the smallest one.
TEST(JsonReader, NumbersBeyondTheDoubleRangeAreTheirText) {
  // The nearest double: infinity above the range, zero below it, signed.
  const struct {
    std::string text;
    double nearest;
  } cases[] = {
      {"1e400", HUGE_VAL},
      {"-2E+999", -HUGE_VAL},
      {"1" + std::string(400, '0'), HUGE_VAL},
      {"0.0000000001e+320", HUGE_VAL},
      {"1.5e-400", 0.0},
      {"-0.00001e-320", -0.0},
      {"100e-400", 0.0},
  };
  for (const auto& c : cases) {
    // Copied out, because the read result is a temporary that is gone after this statement.
    const Number n = read(c.text)->as_number();
    EXPECT_TRUE(n.beyond_double) << c.text;
    EXPECT_EQ(n.f, c.nearest) << c.text;
    // The sign needs its own check, since -0.0 compares equal to 0.0.
    EXPECT_EQ(std::signbit(n.f), std::signbit(c.nearest)) << c.text;
  }
  EXPECT_FALSE(read("1e308")->as_number().beyond_double);

  // Such a number equals only the same text: no double tells them apart.
  EXPECT_EQ(*read("1e400"), *read("1e400"));
  // Both have infinity as their nearest double, so comparing doubles would wrongly make them
  // equal. The spelling decides even for 1e400 and 1E400, whereas numbers within range compare by
  // value, as 1.0 and 1.00 do.
  EXPECT_NE(*read("1e400"), *read("2e400"));
  EXPECT_NE(*read("1e400"), *read("1E400"));
  EXPECT_NE(*read("1.5e-400"), *read("0.0"));
  EXPECT_NE(*read("1e400"), Value::from_double(HUGE_VAL));
  EXPECT_EQ(*read("1.0"), *read("1.00"));
}

TEST(JsonReader, StringsAndOffsets) {
  auto v = read(" {\"k\\u00e9\": \"\\ud83d\\ude00\\t/\", \"n\": [null, true]} ");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.members.size(), 2u);
  EXPECT_EQ(o.members[0].key, "k\xc3\xa9");
  EXPECT_EQ(o.members[0].value.as_string(), "\xf0\x9f\x98\x80\t/");
  EXPECT_EQ(v->begin, 1u);
  EXPECT_EQ(v->end, 50u);
  EXPECT_EQ(o.members[1].key_begin, 32u);
  EXPECT_EQ(o.members[1].value.begin, 37u);
}

TEST(JsonReader, CommentsAndTrailingCommasEachOnRequest) {
  const std::string commented = "// lead\n{ /* a */ \"a\": [1, /* b */ 2] // c\n} /* end */";
  const std::string trailing = R"({"a": [1, 2,], "b": {},})";
  EXPECT_FALSE(read(commented));
  EXPECT_FALSE(read(commented, {.trailing_commas = true}));
  auto with_comments = read(commented, {.comments = true});
  ASSERT_TRUE(with_comments);
  EXPECT_EQ(to_compact(*with_comments), R"({"a":[1,2]})");
  // Comments still count towards offsets: the first line takes 8 bytes, and the brace, the block
  // comment and the blanks take 10 more.
  EXPECT_EQ(with_comments->as_object().members[0].key_begin, 18u);

  EXPECT_FALSE(read(trailing));
  EXPECT_FALSE(read(trailing, {.comments = true}));
  auto with_commas = read(trailing, {.trailing_commas = true});
  ASSERT_TRUE(with_commas);
  EXPECT_EQ(to_compact(*with_commas), R"({"a":[1,2],"b":{}})");

  const ReadOptions both{.comments = true, .trailing_commas = true};
  struct Refusal {
    std::string text;
    std::string message;
  };
  // Even with both options on, a trailing comma must follow a value and may not be doubled, a
  // comment must be closed and hold valid UTF-8, and a single slash starts nothing.
  const std::vector<Refusal> refusals = {
      {"// only a comment", "EOF while parsing a value at line 1 column 17"},
      {"{} /* open", "EOF while parsing a comment at line 1 column 10"},
      {"{} // \xff", "invalid unicode code point at line 1 column 7"},
      {"{} / x", "trailing characters at line 1 column 4"},
      {"[,]", "expected value at line 1 column 2"},
      {"[1,,]", "expected value at line 1 column 4"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{'a': 1}", "key must be a string at line 1 column 2"},
      {"# hash", "expected value at line 1 column 1"},
  };
  for (const auto& r : refusals) {
    auto result = read(r.text, both);
    ASSERT_FALSE(result) << r.text;
    EXPECT_EQ(result.error().display(), r.message) << r.text;
  }
}

TEST(JsonReader, ValueCountIsBoundedByTheCaller) {
  // Containers count as values and keys do not: the object, the array, 1 and 2 make exactly 4.
  // With a third element the fifth value is refused where it stands, at column 11.
  EXPECT_TRUE(read(R"({"a":[1,2]})", {.max_values = 4}));
  auto refused = read(R"({"a":[1,2,3]})", {.max_values = 4});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "more than 4 values at line 1 column 11");
  EXPECT_EQ(refused.error().bound, Bound::values);
}

TEST(JsonWriter, CompactEscapes) {
  Object o;
  // Quotes, backslashes and control characters below 0x20 are escaped, with the short form where
  // one exists. The 0x7f byte, the slash and non-ASCII text pass through unchanged, and z stays
  // ahead of a because members keep the order they were pushed in.
  o.push("z", "\"\\\b\f\n\r\t\x01\x1f\x7f/\xe2\x80\xa8\xc3\xa9");
  o.push("a", Array{Value(nullptr), Value(false), Value(-5), Value(std::uint64_t{7})});
  EXPECT_EQ(to_compact(Value(std::move(o))),
            "{\"z\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xe2\x80\xa8\xc3\xa9\",\"a\":[null,false,-5,7]}");
}

}  // namespace
}  // namespace tolo::json
