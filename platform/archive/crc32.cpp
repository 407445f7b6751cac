#include "platform/archive/crc32.hpp"

#include <zlib.h>

namespace tolo {
namespace {

constexpr std::size_t kStride = 4096;
// Ranges up to this length are hashed directly: no cheaper than the prefix
// route, and no checkpoint pass is needed for an archive of small members.
constexpr std::size_t kDirect = 2 * kStride;

std::uint32_t extend(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

}  // namespace

std::uint32_t compute_crc32(std::string_view bytes) { return extend(0, bytes); }

std::uint32_t extend_crc32(std::uint32_t crc, std::string_view bytes) { return extend(crc, bytes); }

std::uint32_t ArtifactCrc::prefix(std::size_t end) {
  if (checkpoints_.empty()) {
    checkpoints_.reserve(artifact_.size() / kStride + 1);
    std::uint32_t crc = 0;
    checkpoints_.push_back(crc);
    for (std::size_t at = kStride; at <= artifact_.size(); at += kStride) {
      crc = extend(crc, artifact_.substr(at - kStride, kStride));
      checkpoints_.push_back(crc);
    }
  }
  const std::size_t base = end / kStride * kStride;
  return extend(checkpoints_[end / kStride], artifact_.substr(base, end - base));
}

std::uint32_t ArtifactCrc::of(std::size_t offset, std::size_t size) {
  const auto key = std::make_pair(offset, size);
  if (auto it = known_.find(key); it != known_.end()) return it->second;
  std::uint32_t crc;
  if (size <= kDirect) {
    crc = compute_crc32(artifact_.substr(offset, size));
  } else {
    // CRC(A||B) = shift(CRC(A), |B|) ^ CRC(B), and the shift is what
    // combining with an empty-valued CRC of length |B| computes.
    const auto whole = prefix(offset + size);
    const auto head = prefix(offset);
    crc = whole ^ static_cast<std::uint32_t>(crc32_combine(head, 0, static_cast<z_off_t>(size)));
  }
  known_.emplace(key, crc);
  return crc;
}

}  // namespace tolo
