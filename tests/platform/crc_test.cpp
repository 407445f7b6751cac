#include <gtest/gtest.h>

#include <random>

#include "platform/archive/crc32.hpp"

namespace tolo {
namespace {

TEST(BundleCrc, KnownValues) {
  EXPECT_EQ(compute_crc32(""), 0u);
  EXPECT_EQ(compute_crc32("123456789"), 0xCBF43926u);  // the CRC-32 check value
}

// Ranges answered from prefix checkpoints must equal a direct computation,
// at and around the checkpoint stride and across the whole artifact.
TEST(BundleCrc, RangesMatchDirectComputation) {
  std::mt19937 gen(7);
  std::string artifact(100'003, '\0');
  for (char& c : artifact) c = static_cast<char>(gen());
  ArtifactCrc crcs(artifact);
  const std::vector<std::pair<std::size_t, std::size_t>> ranges = {
      {0, 0},        {0, artifact.size()}, {1, artifact.size() - 1}, {4095, 8193}, {4096, 8192}, {4097, 8191},
      {12'345, 67'890}, {99'000, 1003},   {0, 8192},                 {0, 8193},    {50'000, 50'003},
  };
  for (auto [offset, size] : ranges) {
    EXPECT_EQ(crcs.of(offset, size), compute_crc32(std::string_view(artifact).substr(offset, size)))
        << offset << "+" << size;
    EXPECT_EQ(crcs.of(offset, size), compute_crc32(std::string_view(artifact).substr(offset, size)));  // remembered
  }
}

}  // namespace
}  // namespace tolo
