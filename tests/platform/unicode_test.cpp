#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unicode.hpp"

namespace tolo {
namespace {

TEST(LossyUtf8, EachMaximalInvalidSubpartIsOneReplacement) {
  const std::string r = "\xef\xbf\xbd";
  // Expected counts as Python's bytes.decode("utf-8", "replace") gives them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"\xf0\x9f\x98", r},                 // a truncated four-byte sequence
      {"\xff\xfe", r + r},
      {"\xed\xa0\x80", r + r + r},         // an encoded surrogate
      {"a\xe2\x82", "a" + r},
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(lossy_utf8(bytes), shown);
}

std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// The program carries none of ICU's data package, so every Unicode answer it
// gives must come from the tables compiled into ICU's common library. These
// cases touch each call's tables; the expected values are Python's
// unicodedata (general categories, str.lower) and the Unicode property lists
// (White_Space; Grapheme_Extend = Mn + Me + Other_Grapheme_Extend).
TEST(UnicodeTables, QuotedEscapesByGeneralCategoryAndGraphemeExtend) {
  struct Case {
    char32_t cp;
    bool escaped;
  };
  const Case cases[] = {
      {U' ', false},      {0xE9, false},      {0x4E00, false},    {0x1F600, false},  // Zs space, Ll, Lo, So
      {0x0903, false},                                                           // Mc, not extending
      {0x85, true},       {0xAD, true},       {0x200B, true},     {0xFEFF, true},    // Cc, Cf
      {0xE000, true},     {0xF0000, true},                                       // Co
      {0x378, true},      {0x10FFFF, true},                                      // Cn
      {0xA0, true},       {0x1680, true},     {0x3000, true},                    // Zs
      {0x2028, true},     {0x2029, true},                                        // Zl, Zp
      {0x301, true},      {0xE0100, true},    {0x20DD, true},                    // Mn, Me
      {0x9BE, true},      {0xBD7, true},      {0xFF9E, true},    {0x1D165, true},  // Other_Grapheme_Extend
  };
  for (const Case& c : cases) {
    const std::string escape = fmt::format("\"\\u{{{:x}}}\"", static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(tolo::quoted(utf8(c.cp)), c.escaped ? escape : "\"" + utf8(c.cp) + "\"") << escape;
  }
}

TEST(UnicodeTables, TrimRemovesWhiteSpaceAndNothingElse) {
  const char32_t white[] = {0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white) {
    EXPECT_TRUE(is_white_space(cp)) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space(utf8(cp) + "a b" + utf8(cp)), "a b") << static_cast<std::uint32_t>(cp);
  }
  // Separators and spaces by other definitions that are not White_Space.
  const char32_t kept[] = {0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF};
  for (char32_t cp : kept) {
    EXPECT_FALSE(is_white_space(cp)) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space(utf8(cp) + "a"), utf8(cp) + "a") << static_cast<std::uint32_t>(cp);
  }
}

TEST(UnicodeTables, LowerCaseIsTheFullDefaultMapping) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\u0130", "i\u0307"},                        // İ: one to two, no locale tailoring
      {"\u1E9E", "\u00DF"},                         // capital sharp s
      {"\U00010400", "\U00010428"},                 // outside the basic plane
      {"\u216B", "\u217B"},                         // a letter number
      {"\u01C5", "\u01C6"},                         // a title-case letter
      {"\u212A\u2126", "k\u03C9"},                  // Kelvin and ohm signs
      {"\u13A0", "\uAB70"},                         // Cherokee
      {"\u03A3", "\u03C3"},                         // a sigma alone is not final
      {"\u0391\u03A3.", "\u03B1\u03C2."},           // final before punctuation
      {"\u0391\u03A31", "\u03B1\u03C21"},           // and before a digit, which is not cased
      {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},  // not final: a case-ignorable, then a letter
      {"\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},    // final: a mark is case-ignorable
      {" \u03A3 ", " \u03C3 "},                     // nothing cased before it
  };
  for (const auto& [upper, lower] : cases) EXPECT_EQ(to_lower_default(upper), lower) << upper;
}

}  // namespace
}  // namespace tolo
