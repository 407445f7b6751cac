#include "platform/archive/crc32.hpp"

#include <zlib.h>

#include <algorithm>

namespace tolo {
namespace {

constexpr std::size_t kStride = CrcCheckpoints::kStride;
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

void CrcCheckpoints::extend(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t step = std::min(bytes.size(), kStride - since_);
    crc_ = tolo::extend(crc_, bytes.substr(0, step));
    bytes.remove_prefix(step);
    since_ += step;
    if (since_ == kStride) {
      points_.push_back(crc_);
      since_ = 0;
    }
  }
}

ArtifactCrc::ArtifactCrc(std::string_view artifact, std::vector<std::uint32_t> checkpoints) : artifact_(artifact) {
  if (checkpoints.size() == artifact.size() / kStride + 1) checkpoints_ = std::move(checkpoints);
}

std::uint32_t ArtifactCrc::prefix(std::size_t end) {
  if (checkpoints_.empty()) {
    CrcCheckpoints built;
    built.extend(artifact_);
    checkpoints_ = std::move(built).take();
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
