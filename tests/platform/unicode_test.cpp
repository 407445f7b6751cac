#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolo
