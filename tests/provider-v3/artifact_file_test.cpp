#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/archive/crc32.hpp"
#include "platform/sha256.hpp"
#include "provider-v3/src/bundle/artifact_file.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

std::string noise(std::size_t size) {
  std::mt19937_64 gen(19);
  std::string out(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = gen();
    std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, size - at));
  }
  return out;
}

std::vector<std::uint32_t> checkpoints_of(std::string_view bytes) {
  CrcCheckpoints whole;
  whole.extend(bytes);
  return std::move(whole).take();
}

// Small artifacts are read front to back, large ones in pieces on several
// threads; either way the bytes, the digest and the CRC checkpoints are
// those of the file, and the read stops one byte past the claimed size (a
// file that grew) or at the file's end (one that is shorter than claimed).
TEST(BundleArtifactRead, BytesDigestAndCheckpointsOfTheFile) {
  struct Case {
    std::size_t size;
    std::size_t claimed;
  };
  constexpr std::size_t kLarge = (std::size_t{24} << 20) + 12'345;  // several 2 MiB pieces and a ragged end
  const Case cases[] = {
      {0, 0},
      {100'000, 100'000},
      {kLarge, kLarge},
      {kLarge, kLarge - 3'000'000},  // grew: one byte past the claim is read
      {kLarge, kLarge + 5},          // shorter than claimed
      {std::size_t{20} << 20, std::size_t{20} << 20},  // ends exactly on a piece
  };
  const std::string all = noise(kLarge);
  Scratch dir;
  for (const Case& c : cases) {
    const std::string content = all.substr(0, c.size);
    dir.write("bundle.zip", content);
    auto opened = open_bundle_artifact(dir.at("bundle.zip"));
    ASSERT_TRUE(opened) << c.size;
    auto read = read_bundle_artifact(*opened, dir.at("bundle.zip"), c.claimed);
    ASSERT_TRUE(read) << c.size;
    const std::string expected = content.substr(0, std::min(c.size, c.claimed + 1));
    ASSERT_EQ(read->bytes->size(), expected.size()) << c.size << " claimed " << c.claimed;
    EXPECT_TRUE(*read->bytes == expected) << c.size << " claimed " << c.claimed;
    EXPECT_EQ(read->digest.wait(), Sha256::of(expected)) << c.size << " claimed " << c.claimed;
    EXPECT_EQ(read->digest.wait(), Sha256::of(expected));  // asked twice, the same
    EXPECT_EQ(read->crc_checkpoints, checkpoints_of(expected)) << c.size << " claimed " << c.claimed;
  }
}

}  // namespace
}  // namespace tolo
