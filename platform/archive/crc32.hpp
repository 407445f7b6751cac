#pragma once
// CRC-32 as archives record it, and the check of member CRCs against one
// artifact in bounded time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace tolo {

// The CRC-32 of ZIP (reflected polynomial 0xEDB88320, initial value and final
// exclusive-or 0xFFFFFFFF); 0 for no bytes.
std::uint32_t compute_crc32(std::string_view bytes);
// The CRC-32 of the bytes whose CRC-32 is `crc` followed by `bytes`, for
// checking a stream as it passes.
std::uint32_t extend_crc32(std::uint32_t crc, std::string_view bytes);

// The CRC-32 of byte ranges of one artifact. A central directory may name
// the same bytes, or overlapping stretches of them, thousands of times;
// hashing each naming afresh would let a 64 MiB archive cost terabytes of
// work. So a range already asked for is answered from memory, and a long
// range is derived from prefix CRCs kept every few kilobytes (CRC-32 is
// linear, so CRC(B) follows from CRC(A) and CRC(A||B)): each answer costs a
// few kilobytes of hashing however long the range, after one pass over the
// artifact. The answers are exactly those of `compute_crc32`.
//
// The checkpoints may be handed in, built by a `CrcCheckpoints` over the
// same bytes as they were read; a set that does not fit the artifact's
// length is set aside and built afresh.
class ArtifactCrc {
 public:
  explicit ArtifactCrc(std::string_view artifact, std::vector<std::uint32_t> checkpoints = {});
  // CRC-32 of artifact[offset, offset + size), which must lie inside it.
  std::uint32_t of(std::size_t offset, std::size_t size);

 private:
  std::uint32_t prefix(std::size_t end);  // CRC-32 of artifact[0, end)

  std::string_view artifact_;
  std::vector<std::uint32_t> checkpoints_;  // prefix CRC at every multiple of the stride
  std::map<std::pair<std::size_t, std::size_t>, std::uint32_t> known_;
};

// The prefix CRCs an `ArtifactCrc` keeps, built from the artifact's bytes
// handed over in order, in pieces of any length: so they can be computed
// while the artifact is read rather than in a pass of their own after.
class CrcCheckpoints {
 public:
  static constexpr std::size_t kStride = 4096;

  CrcCheckpoints() : points_{0} {}
  void extend(std::string_view bytes);
  // The CRC-32 of every stride-long prefix of the bytes handed over, the
  // empty one first.
  std::vector<std::uint32_t> take() && { return std::move(points_); }

 private:
  std::uint32_t crc_ = 0;
  std::size_t since_ = 0;  // bytes since the last checkpoint
  std::vector<std::uint32_t> points_;
};

}  // namespace tolo
