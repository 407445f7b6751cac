/*
 * Decodes JSON text into small record types through member tables and checks both the decoded
 * values and the exact wording and place of each refusal. decode_text parses the text and hands
 * the value to decode_sample, which runs decode_record with the Sample table; the Inner table
 * serves the nested member. The tables fix the member names, which of them are required and the
 * order of the array form. Unicode lower-casing is checked on its own at the end.
 */
#include <gtest/gtest.h>

#include "platform/json/decode.hpp"
#include "platform/json/record_table.hpp"
#include "platform/unicode.hpp"

namespace tolo::json {
namespace {

struct Inner {
  std::string name;
};

struct Sample {
  std::uint32_t count = 0;
  std::string label = "default";
  std::vector<std::uint64_t> sizes;
  std::optional<Inner> inner;
  std::uint32_t tail = 0;
};

constexpr RecordMember<Inner> kInnerMembers[] = {member<&Inner::name>("name", required)};
// Must stand ahead of the Sample table, which names it as a template argument of RecordCodec.
constexpr RecordTable kInner{kInnerMembers, Lenient{"Inner"}};

// This order is also the order of the array form: [3,"l",[...],null,9] fills count, label, sizes,
// inner and tail. In an object, members not marked required may be absent, and label then keeps
// "default".
constexpr RecordMember<Sample> kSampleMembers[] = {
    member<&Sample::count>("count", required), member<&Sample::label>("label"),
    member<&Sample::sizes>("sizes"),           member<&Sample::inner, RecordCodec<kInner>>("inner"),
    member<&Sample::tail>("tail", required),
};
constexpr RecordTable kSample{kSampleMembers, Lenient{"Sample"}};

Decoded<Sample> decode_sample(const Value& value) { return decode_record(kSample, value); }

TEST(JsonDecode, RefusalsNameTheFaultAndItsPlace) {
  // Columns count from 1, and a bad value is placed at its last character: -1 fills columns 10 and
  // 11, so 11 is expected. A missing member is placed at the closing brace of its object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tail":1})", "missing field `count` at line 1 column 10"},
      {"{\"count\":1,\n\"tail\":\"x\"}", "invalid type: string \"x\", expected u32 at line 2 column 10"},
      {R"({"count":-1,"tail":1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"count":4294967296,"tail":1})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"count":1.0,"tail":1})", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {R"({"count":1e2,"tail":1})", "invalid type: floating point `1e2`, expected u32 at line 1 column 12"},
      {R"({"count":1,"tail":1,"sizes":null})", "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"count":1,"tail":1,"sizes":[1,true]})", "invalid type: boolean `true`, expected u64 at line 1 column 35"},
      {R"({"count":1,"tail":1,"inner":{}})", "missing field `name` at line 1 column 30"},
      {R"({"count":1,"count":2,"tail":1})", "duplicate field `count` at line 1 column 18"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([1,"a"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
      {R"([1,"a",[],null,2,3])", "trailing characters at line 1 column 18"},
      {R"({"count":1,"tail":1} x)", "trailing characters at line 1 column 22"},
      // A type fault comes before an absent member, wherever it stands.
      {R"({"label":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = decode_text(text, {}, decode_sample);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().display(), message) << text;
  }
}

TEST(JsonDecode, BothFormsDecodeAndUnknownMembersAreSkipped) {
  // 4294967295 is the largest u32, one below the value refused in the test above.
  auto object = decode_text(R"({"extra":{"x":[1]},"tail":7,"count":4294967295,"inner":{"name":"n"}})", {}, decode_sample);
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(object->count, 4294967295u);
  EXPECT_EQ(object->label, "default");
  EXPECT_EQ(object->tail, 7u);
  ASSERT_TRUE(object->inner);
  EXPECT_EQ(object->inner->name, "n");

  auto array = decode_text(R"([3,"l",[18446744073709551615],null,9])", {}, decode_sample);
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->label, "l");
  EXPECT_EQ(array->sizes, std::vector<std::uint64_t>{18446744073709551615u});
  EXPECT_FALSE(array->inner);

  // The form is chosen level by level, so an array may stand for a record inside an object.
  auto nested_array = decode_text(R"({"count":1,"tail":1,"inner":["m"]})", {}, decode_sample);
  ASSERT_TRUE(nested_array);
  EXPECT_EQ(nested_array->inner->name, "m");
}

TEST(UnicodeLower, DefaultFullLowerCase) {
  EXPECT_EQ(to_lower_default("Docs/README.md"), "docs/readme.md");
  EXPECT_EQ(to_lower_default("ΟΔΟΣ"), "οδος");  // final sigma where a word ends
  // The result can be longer than the input: two UTF-8 bytes become three here, an i and a
  // combining dot, so lower-casing cannot be done in place byte by byte.
  EXPECT_EQ(to_lower_default("İ"), "i\xCC\x87");   // no locale tailoring
  EXPECT_EQ(to_lower_default("COM¹"), "com¹");
  EXPECT_EQ(to_lower_default(""), "");
}

}  // namespace
}  // namespace tolo::json
