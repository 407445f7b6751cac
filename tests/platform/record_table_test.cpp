/*
 * Checks how one set of member descriptions behaves under different record rules, both when
 * writing and when reading. Entry's member list is shared by lenient and strict tables that differ
 * in the forms they take, unknown members, null and array length. encode_record turns a record
 * into a JSON value by a table, and decode_record does the reverse; outcome reduces a read to a
 * short string, so one list of cases can cover all the rules. Lenient tables report a located
 * message, strict ones the fixed error from entry_changed.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/record_table.hpp"
#include "platform/json/writer.hpp"

namespace tolo {
namespace {

// A record of every kind of member: texts, integers of both widths, a
// nested pair written as an array, a list, a fixed-length array, a map.
struct Pair {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Pair&) const = default;
};

// Holds eight fields, while its table has nine members: the constant platform sits between tags
// and kept. Brace initialisers follow the order here, array elements the order of the table.
struct Entry {
  std::string path;
  std::uint32_t mode = 0;
  std::optional<std::string> owner;
  std::vector<std::string> notes;
  std::optional<Pair> pair;
  std::array<std::uint64_t, 2> sizes{};
  std::map<std::string, std::string> tags;
  bool kept = false;
  bool operator==(const Entry&) const = default;
};

// A function rather than a constant, so that the strict tables can hold its address and outcome
// can call it to recognise the error.
ProviderError entry_changed() { return ProviderError{ErrorCode::state_unavailable, "a stored entry changed", {}}; }

constexpr json::RecordMember<Pair> kPairMembers[] = {
    json::member<&Pair::device>("device", json::required),
    json::member<&Pair::inode>("inode", json::required),
};
// The forms setting governs writing as well as reading: Pair{5, 6} is written as [5,6] by this
// table and as an object by the lenient one, from the same members. Entry's pair member goes
// through this table even inside a lenient Entry.
constexpr json::RecordTable kPair{kPairMembers, json::Strict{.fixed_error = entry_changed, .forms = json::Forms::array}};
constexpr json::RecordTable kLenientPair{kPairMembers, json::Lenient{"Pair"}};

// Supplies a member that no field backs; it is written for each Entry, and a text without it still
// reads.
json::Value platform_value() { return json::Value("linux"); }

// With omit_when_absent a member is left out of the object when it is an empty list or map, an
// unset optional or false. owner lacks that flag, so an unset owner is written as null. Order
// matters: sizes is the sixth member, and only members that may be omitted follow it.
constexpr json::RecordMember<Entry> kEntryMembers[] = {
    json::member<&Entry::path>("path", json::required),
    json::member<&Entry::mode>("mode", json::required),
    json::member<&Entry::owner>("owner"),
    json::member<&Entry::notes>("notes", json::omit_when_absent),
    json::member<&Entry::pair, json::RecordCodec<kPair>>("pair", json::omit_when_absent),
    json::member<&Entry::sizes>("sizes"),
    json::member<&Entry::tags>("tags", json::omit_when_absent),
    json::constant<Entry, &platform_value>("platform", json::omit_when_absent),
    json::member<&Entry::kept>("kept", json::omit_when_absent),
};
constexpr json::RecordTable kLenient{kEntryMembers, json::Lenient{"Entry"}};
// A null for a required member is reported here as a missing field instead of a wrong type.
constexpr json::RecordTable kNullIsMissing{kEntryMembers, json::Lenient{.name = "Entry", .null_is_missing = true}};
constexpr json::RecordTable kObjectOnly{kEntryMembers, json::Lenient{.name = "Entry", .forms = json::Forms::object}};
// The minimum of 6 lets an array stop after sizes, and the member count caps it at 9, so 5 and 10
// elements are both refused.
constexpr json::RecordTable kStrict{kEntryMembers, json::Strict{.fixed_error = entry_changed, .min_array_length = 6}};
constexpr json::RecordTable kSkipping{kEntryMembers,
                                      json::Strict{.fixed_error = entry_changed, .unknown = json::Unknown::skip}};

// "ok", the located message, or "fixed" for the record kind's fixed error.
template <class Table>
std::string outcome(const Table& table, std::string_view text) {
  // Repeated keys must get past the reader, or its own refusal would hide how the table treats
  // them.
  const json::ReadOptions keep_all{.duplicates = json::Duplicates::KeepAll};
  // The rules type picks the path at compile time. A lenient error needs the source text to work
  // out line and column, so it goes through decode_text.
  if constexpr (std::is_same_v<decltype(table.rules), json::Lenient>) {
    auto decoded = json::decode_text(text, keep_all, [&](const json::Value& v) { return json::decode_record(table, v); });
    return decoded ? "ok" : decoded.error().display();
  } else {
    // The read is dereferenced at once, so text given to a strict table must be well-formed JSON.
    auto decoded = json::decode_record(table, *json::read(text, keep_all));
    if (decoded) return "ok";
    return decoded.error().message == entry_changed().message ? "fixed" : decoded.error().display();
  }
}

TEST(RecordTable, WritesMembersInTableOrderAndAPairAsAnArray) {
  const Entry bare{"a", 420, std::nullopt, {}, std::nullopt, {1, 2}, {}, false};
  EXPECT_EQ(json::to_compact(json::encode_record(kLenient, bare)),
            R"({"path":"a","mode":420,"owner":null,"sizes":[1,2],"platform":"linux"})");
  const Entry full{"b", 384, "me", {"x"}, Pair{7, 8}, {3, 4}, {{"k", "v"}}, true};
  const std::string text =
      R"({"path":"b","mode":384,"owner":"me","notes":["x"],"pair":[7,8],"sizes":[3,4],"tags":{"k":"v"},)"
      R"("platform":"linux","kept":true})";
  EXPECT_EQ(json::to_compact(json::encode_record(kStrict, full)), text);
  for (const Entry& entry : {bare, full}) {
    // The strict table reads back both the record with members left out and the full one, so
    // omitted members must return to their initial values for the comparison to hold.
    auto back = json::decode_record(kStrict, *json::read(json::to_compact(json::encode_record(kStrict, entry))));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, entry);
  }
  EXPECT_EQ(json::to_compact(json::encode_record(kPair, Pair{5, 6})), "[5,6]");
  EXPECT_EQ(json::to_compact(json::encode_record(kLenientPair, Pair{5, 6})), R"({"device":5,"inode":6})");
}

TEST(RecordTable, EachKindReadsByItsRules) {
  enum Kind { lenient, null_is_missing, object_only, strict, skipping, pair };
  struct Case {
    Kind kind;
    std::string text;
    std::string expected;
  };
  // Has no braces, so that a case can wrap it and append members. Its order differs from the
  // table's on purpose, since objects are matched by name.
  const std::string good = R"("mode":1,"path":"a","sizes":[1,2])";
  const Case cases[] = {
      // Both forms, members in any order; an older record without the later
      // members still reads.
      {lenient, "{" + good + "}", "ok"},
      {strict, "{" + good + R"(,"pair":[1,2],"owner":null})", "ok"},
      {lenient, R"(["a",1,null,[],null,[1,2]])", "ok"},
      {strict, R"(["a",1,null,[],null,[1,2]])", "ok"},
      {strict, R"(["a",1,null,[],null,[1,2],{},"linux",true])", "ok"},
      // Members the record does not define: skipped by lenient and skipping
      // kinds, refused by strict ones.
      {lenient, "{" + good + R"(,"extra":[1]})", "ok"},
      {skipping, "{" + good + R"(,"extra":[1]})", "ok"},
      {strict, "{" + good + R"(,"extra":[1]})", "fixed"},
      // A member given twice.
      {lenient, "{" + good + R"(,"mode":2})", "duplicate field `mode` at line 1 column 42"},
      {strict, "{" + good + R"(,"mode":2})", "fixed"},
      // A missing required member.
      {lenient, R"({"mode":1,"sizes":[1,2]})", "missing field `path` at line 1 column 24"},
      {strict, R"({"mode":1,"sizes":[1,2]})", "fixed"},
      {lenient, R"({"path":null,"mode":1,"sizes":[1,2]})", "invalid type: null, expected a string at line 1 column 12"},
      {null_is_missing, R"({"path":null,"mode":1,"sizes":[1,2]})", "missing field `path` at line 1 column 12"},
      // Arrays of the wrong length: the strict kind takes 6 to 9 elements.
      {lenient, R"(["a"])", "invalid length 1, expected struct Entry with 9 elements at line 1 column 5"},
      {lenient, R"(["a",1,null,[],null,[1,2],{},"linux",true,0])", "trailing characters at line 1 column 43"},
      {strict, R"(["a",1,null,[],null])", "fixed"},
      {strict, R"(["a",1,null,[],null,[1,2],{},"linux",true,0])", "fixed"},
      // The forms a kind is read in.
      {object_only, R"(["a",1])", "invalid type: sequence, expected struct Entry at line 1 column 7"},
      {lenient, R"("a")", "invalid type: string \"a\", expected struct Entry at line 1 column 3"},
      {strict, R"("a")", "fixed"},
      {pair, "[1,2]", "ok"},
      {pair, R"({"device":1,"inode":2})", "fixed"},
      {pair, "[1]", "fixed"},
      {pair, "[1,2,3]", "fixed"},
      // A member's own fault: integers of each width, nested records, fixed
      // lengths and maps keep their codecs.
      {lenient, R"({"path":"a","mode":4294967296,"sizes":[1,2]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {lenient, R"({"path":"a","mode":1,"sizes":[1,-2]})", "invalid value: integer `-2`, expected u64 at line 1 column 34"},
      {lenient, R"({"path":"a","mode":1,"sizes":[1]})", "invalid length 1, expected 2 elements at line 1 column 32"},
      {lenient, R"({"path":"a","mode":1,"sizes":[1,2],"tags":[]})", "invalid type: sequence, expected a map at line 1 column 44"},
      {strict, R"({"path":"a","mode":1.5,"sizes":[1,2]})", "fixed"},
      {strict, R"({"path":"a","mode":1,"sizes":[1,2],"pair":[1]})", "fixed"},
  };
  for (const Case& c : cases) {
    std::string got;
    // Tables with lenient and strict rules have different types, so a kind known only at run time
    // has to select the call here.
    switch (c.kind) {
      case lenient: got = outcome(kLenient, c.text); break;
      case null_is_missing: got = outcome(kNullIsMissing, c.text); break;
      case object_only: got = outcome(kObjectOnly, c.text); break;
      case strict: got = outcome(kStrict, c.text); break;
      case skipping: got = outcome(kSkipping, c.text); break;
      case pair: got = outcome(kPair, c.text); break;
    }
    EXPECT_EQ(got, c.expected) << c.kind << " " << c.text;
  }
}

TEST(RecordTable, AMapKeyGivenTwiceKeepsItsLastValue) {
  // KeepAll is needed because the reader's default refuses the repeated k. Map keys are data, so
  // the later value wins, whereas a record member given twice is refused.
  auto entry = json::decode_record(
      kLenient, *json::read(R"({"path":"a","mode":1,"sizes":[1,2],"tags":{"k":"1","k":"2"}})",
                            {.duplicates = json::Duplicates::KeepAll}));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tags, (std::map<std::string, std::string>{{"k", "2"}}));
}

}  // namespace
}  // namespace tolo
