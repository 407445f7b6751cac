#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "platform/archive/crc32.hpp"

namespace tolo {
namespace {

TEST(BundleCrc, KnownValues) {
  EXPECT_EQ(compute_crc32(""), 0u);
  EXPECT_EQ(compute_crc32("123456789"), 0xCBF43926u);  // the CRC-32 check value
}

// Long stretches are folded sixteen bytes at a time and the rest finished
// byte by byte: every length, alignment and running value agrees with the
// table-driven computation of the compression library.
TEST(BundleCrc, FoldedStretchesMatchTheTableDrivenCrc) {
  std::mt19937 gen(11);
  std::string bytes(70'000, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  auto reference = [](std::uint32_t crc, std::string_view piece) {
    return static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<z_size_t>(piece.size())));
  };
  for (std::size_t size = 0; size <= 300; ++size)
    for (std::size_t offset : {0, 1, 7, 15}) {
      const std::string_view piece = std::string_view(bytes).substr(offset, size);
      EXPECT_EQ(compute_crc32(piece), reference(0, piece)) << offset << "+" << size;
      EXPECT_EQ(extend_crc32(0x12345678u, piece), reference(0x12345678u, piece)) << offset << "+" << size;
    }
  for (std::size_t size : {4096, 65'536, 69'999}) {
    const std::string_view piece = std::string_view(bytes).substr(bytes.size() - size);
    EXPECT_EQ(compute_crc32(piece), reference(0, piece)) << size;
  }
}

// Ranges answered from prefix checkpoints must equal a direct computation,
// at and around the checkpoint stride and across the whole artifact, whether
// the checkpoints are built on demand, handed in as built while the bytes
// passed in uneven pieces, or handed in not fitting the artifact (set aside).
TEST(BundleCrc, RangesMatchDirectComputation) {
  std::mt19937 gen(7);
  std::string artifact(100'003, '\0');
  for (char& c : artifact) c = static_cast<char>(gen());
  CrcCheckpoints streamed;
  for (std::size_t at = 0, piece = 1; at < artifact.size(); at += piece, piece = piece * 3 + 1)
    streamed.extend(std::string_view(artifact).substr(at, piece));
  const std::vector<std::uint32_t> handed = std::move(streamed).take();
  ASSERT_EQ(handed.size(), artifact.size() / CrcCheckpoints::kStride + 1);
  const std::vector<std::vector<std::uint32_t>> sources = {{}, handed, {1, 2, 3}};
  const std::vector<std::pair<std::size_t, std::size_t>> ranges = {
      {0, 0},        {0, artifact.size()}, {1, artifact.size() - 1}, {4095, 8193}, {4096, 8192}, {4097, 8191},
      {12'345, 67'890}, {99'000, 1003},   {0, 8192},                 {0, 8193},    {50'000, 50'003},
  };
  for (std::size_t source = 0; source < sources.size(); ++source) {
    ArtifactCrc crcs(artifact, sources[source]);
    for (auto [offset, size] : ranges) {
      const auto expected = compute_crc32(std::string_view(artifact).substr(offset, size));
      EXPECT_EQ(crcs.of(offset, size), expected) << "source " << source << ": " << offset << "+" << size;
      EXPECT_EQ(crcs.of(offset, size), expected);  // remembered
    }
  }
}

}  // namespace
}  // namespace tolo
