/*
 * Pins the exact bytes behind digests: the digest text form, the canonical JSON that gets hashed,
 * and the domain digest that combines the two. Canonical text has sorted keys, no spacing and
 * integers only, so equal values hash alike however they were written. Expected strings are
 * spelled out in full because a change of one byte in the canonical form changes the digests built
 * on it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {
namespace {

// Dereferences the result unchecked, so callers must pass valid JSON.
json::Value parse(std::string_view text) { return *json::read(text); }

TEST(DigestText, FormAndCheck) {
  // sha256("") and sha256("abc") as published test vectors.
  EXPECT_EQ(sha256_prefixed_hex(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_prefixed_hex("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(hex_lower(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(hex_lower(""), "");

  const std::string good = sha256_prefixed_hex("x");
  EXPECT_TRUE(is_sha256_digest(good));
  std::string upper_prefix = good;
  upper_prefix.replace(0, 6, "SHA256");
  std::string upper_digit = good;
  upper_digit[10] = 'A';
  // A good text is 71 characters, 7 of prefix and 64 of hex. The last three cases are one digit
  // short, one digit long, and bare hex without the prefix.
  for (const std::string& bad : {upper_prefix, upper_digit, good.substr(0, 70), good + "0", good.substr(7)})
    EXPECT_FALSE(is_sha256_digest(bad)) << bad;
}

TEST(CanonicalJson, OrderSpacingAndIntegers) {
  EXPECT_EQ(*canonical_json(parse(R"({"b":1,"a":[true,null,"x"]})")), R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(*canonical_json(parse("{ }")), "{}");
  EXPECT_EQ(*canonical_json(parse("[ ]")), "[]");
  // The largest unsigned and smallest signed 64-bit integers must survive digit for digit; a pass
  // through double would round the first.
  EXPECT_EQ(*canonical_json(parse("[18446744073709551615,-9223372036854775808,1000]")),
            "[18446744073709551615,-9223372036854775808,1000]");
  // Control characters are escaped, tab by its short form, while the slash, DEL and U+2028 stay
  // raw.
  EXPECT_EQ(*canonical_json(json::Value("\x1f/\x7f\xe2\x80\xa8\t")), "\"\\u001f/\x7f\xe2\x80\xa8\\t\"");
}

TEST(CanonicalJson, FloatsAreRefusedAnywhere) {
  // The spelling decides, not the value: 1e3 is a whole number and is still refused, as is a float
  // nested deep inside.
  for (const char* text : {"1.0", "1e3", "0.5", R"({"a":{"b":[1,[2.5]]}})"}) {
    auto result = canonical_json(parse(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().code, ErrorCode::integrity_mismatch);
    EXPECT_EQ(result.error().message,
              "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here");
  }
}

TEST(CanonicalJson, KeyOrderIsUtf16CodeUnits) {
  std::vector<std::string> keys = {"b", "aa", "a", "B"};
  std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return canonical_key_order(x, y); });
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "b"}));
  // U+10000 is the surrogate pair D800 DC00, which sorts before U+E000.
  EXPECT_TRUE(canonical_key_order("\xf0\x90\x80\x80", "\xee\x80\x80"));
  // Plain byte order would say the opposite, since the UTF-8 forms start with F0 and EE.
  EXPECT_FALSE(canonical_key_order("\xee\x80\x80", "\xf0\x90\x80\x80"));
  EXPECT_FALSE(canonical_key_order("a", "a"));
  // Where the keys differ in ASCII the bytes decide; where they differ
  // inside a sequence, or one ends where the other goes on with one, the
  // code units do (an invalid byte reads as U+FFFD).
  const struct {
    const char* a;
    const char* b;
    bool before;
  } cases[] = {
      {"skills/p1/f2", "skills/p1/f10", false}, {"skills/p", "skills/p1", true},  {"x\xc3\xa9" "a", "x\xc3\xa9" "b", true},
      {"a\xc3", "a\xc3\xa9", false},            {"a\xc3\xa9", "a\xc3", true},     {"a\xc3z", "a\xc3\xa9", false},
      {"a\xff", "a\xfe", false},                {"a\xff" "b", "a\xfe" "a", false},      {"\xef\xbf\xbd", "\xff", false},
  };
  // Digits compare as characters, so f2 sorts after f10. A lone C3 reads as U+FFFD and so sorts
  // after U+00E9, though its bytes are a prefix of the other key's. FF and FE both read as U+FFFD
  // and tie, which leaves the next character to decide.
  for (const auto& c : cases) EXPECT_EQ(canonical_key_order(c.a, c.b), c.before) << c.a << " / " << c.b;
}

TEST(CanonicalJson, LargeObjectsAndRepeatedKeysWriteAsLookedUp) {
  json::Object big;
  std::string expected = "{";
  for (int i = 0; i < 3000; ++i) expected += fmt::format("{}\"k{:05}\":{}", i ? "," : "", i, i);
  expected += "}";
  // Keys are pushed in descending order so that the writer has to sort them; the zero padding
  // makes text order match numeric order.
  for (int i = 2999; i >= 0; --i) big.push(fmt::format("k{:05}", i), json::Value(i));
  EXPECT_EQ(*canonical_json(json::Value(std::move(big))), expected);
  // A key read twice is written twice, with the value of its first member.
  json::Object repeated;
  repeated.push("b", json::Value(1));
  repeated.push("a", json::Value(2));
  repeated.push("b", json::Value(3));
  repeated.push("a\xff", json::Value(4));
  repeated.push("a\xfe", json::Value(5));
  // Two keys that order alike but differ keep their own values.
  std::string ff, fe;
  // The expected spelling of the invalid bytes is taken from the JSON writer, so this test checks
  // order and values, not how such bytes are written.
  json::write_string("a\xff", ff);
  json::write_string("a\xfe", fe);
  // The second "b" was pushed with 3 but is written as 1. The tied keys keep their insertion
  // order, FF before FE.
  EXPECT_EQ(*canonical_json(json::Value(std::move(repeated))), "{\"a\":2," + ff + ":4," + fe + ":5,\"b\":1,\"b\":1}");
}

TEST(DomainDigest, BindsTheDomainAndIgnoresInsertionOrder) {
  // sha256(domain + b"\0" + b'{"a":[true,null,"x"],"b":1}'), computed with hashlib.
  const json::Value one = parse(R"({"b":1,"a":[true,null,"x"]})");
  const json::Value two = parse(R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(*domain_digest(domains::plan, one),
            "sha256:fcc810018dcda8709fe6a36ef10d90c8213b941a62d2fc747d88022aa3260d82");
  EXPECT_EQ(*domain_digest(domains::plan, two), *domain_digest(domains::plan, one));
  // The same value under another domain has a different digest, so one kind of digest cannot pass
  // for another.
  EXPECT_EQ(*domain_digest(domains::bundle, one),
            "sha256:1ce7597498d81e71ae8197efe1ca12ccb72c4d729a3462230ecb5410002874d4");
  // The refusal of floats carries through to the digest.
  EXPECT_FALSE(domain_digest(domains::plan, parse("[0.5]")));
}

}  // namespace
}  // namespace tolo
