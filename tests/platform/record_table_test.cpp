#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/record_table.hpp"
#include "platform/json/writer.hpp"

namespace tolo {
namespace {

struct Entry {
  std::string path;
  std::uint32_t mode = 0;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> notes;
  std::optional<bool> kept;
};

constexpr json::RecordMember<Entry> kEntry[] = {
    json::member<&Entry::path>("path", json::required),
    json::member<&Entry::mode>("mode", json::required),
    json::member<&Entry::owner>("owner"),
    json::member<&Entry::notes>("notes", json::omit_when_absent),
    json::member<&Entry::kept>("kept", json::omit_when_absent),
};

json::Decoded<Entry> decode(std::string_view text, json::TableDecoding options = {}) {
  return json::decode_record_as<Entry>("Entry", kEntry, *json::read(text), options);
}

TEST(RecordTable, EncodesInTableOrderWithNullOrNothingForAbsentMembers) {
  Entry bare{"a", 420, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_compact(json::encode_record<Entry>(kEntry, bare)), R"({"path":"a","mode":420,"owner":null})");
  Entry full{"b", 384, "me", std::vector<std::string>{"x"}, false};
  EXPECT_EQ(json::to_compact(json::encode_record<Entry>(kEntry, full)),
            R"({"path":"b","mode":384,"owner":"me","notes":["x"],"kept":false})");
  auto back = decode(json::to_compact(json::encode_record<Entry>(kEntry, full)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner, "me");
  EXPECT_EQ(back->notes, std::vector<std::string>{"x"});
  EXPECT_EQ(back->kept, false);
}

TEST(RecordTable, DecodingFaults) {
  struct Case {
    std::string text;
    std::string message;
    json::TableDecoding options;
  };
  const Case cases[] = {
      {R"({"mode":1})", "missing field `path`", {}},
      {R"({"path":"a","mode":-1})", "invalid value: integer `-1`, expected u32", {}},
      {R"({"path":null,"mode":1})", "invalid type: null, expected a string", {}},
      {R"({"path":null,"mode":1})", "missing field `path`", {.null_is_missing = true}},
      {R"({"path":"a","mode":1,"notes":"x"})", "invalid type: string \"x\", expected a sequence", {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.text, c.options);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, c.message) << c.text;
  }
  // Members the record does not define are skipped; an older record without
  // the later members still reads.
  auto older = decode(R"({"path":"a","mode":1,"owner":null,"extra":[1]})");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->notes);
}

}  // namespace
}  // namespace tolo
