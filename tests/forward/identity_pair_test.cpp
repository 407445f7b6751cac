#include <gtest/gtest.h>

#include "forward/store/identity_pair.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {
namespace {

TEST(IdentityPair, EncodesCompactlyAndDecodesStrictly) {
  EXPECT_EQ(*encode_identity_pair(Identity{2049, 5377}), "[2049,5377]");
  EXPECT_EQ(*decode_bounded_json_value("[2049, 5377]\n"), (Identity{2049, 5377}));
  EXPECT_EQ(*decode_bounded_json_value("[18446744073709551615,0]"), (Identity{18446744073709551615u, 0}));
  for (const char* text : {"[1,2,3]", "[1]", "[-1,2]", "[1.0,2]", "[1e2,2]", "{\"device\":1,\"inode\":2}",
                           "[18446744073709551616,0]", "[1,2] [3,4]", "", "[\"1\",2]"}) {
    auto decoded = decode_bounded_json_value(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().message, kForwardChangedMessage) << text;
    EXPECT_FALSE(decoded.error().source.has_value()) << text;
  }
}

TEST(IdentityPair, StoredTextsAreBoundedInDepthAndSize) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(decode_bounded_json(nested(127)).has_value());
  EXPECT_FALSE(decode_bounded_json(nested(128)).has_value());
  const std::string padded = "[1,2]" + std::string(target_file_limits::max_record_bytes - 5, ' ');
  EXPECT_TRUE(decode_bounded_json_value(padded).has_value());
  EXPECT_FALSE(decode_bounded_json_value(padded + " ").has_value());
  // A repeated member keeps its last value.
  EXPECT_EQ(*decode_bounded_json(R"({"a":1,"a":2})")->find("a"), json::Value(2));
}

}  // namespace
}  // namespace tolo
