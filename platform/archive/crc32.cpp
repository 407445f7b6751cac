#include "platform/archive/crc32.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>

namespace tolo {
namespace {

constexpr std::size_t kStride = CrcCheckpoints::kStride;
// Ranges up to this length are hashed directly: no cheaper than the prefix
// route, and no checkpoint pass is needed for an archive of small members.
constexpr std::size_t kDirect = 2 * kStride;

std::uint32_t extend_bytewise(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, static_cast<z_size_t>(size)));
}

#if defined(__x86_64__)
#define TOLO_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

TOLO_FOLD_TARGET inline __m128i load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `lane` carried 128 bits further by `k` (two powers of x), plus `next`.
TOLO_FOLD_TARGET inline __m128i fold16(__m128i lane, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)), next);
}

// Folding with carry-less multiplication: four 128-bit lanes are folded
// 64 bytes ahead at a time, then into one lane, then reduced to 32 bits
// (Barrett). The constants are powers of x modulo the reflected CRC-32
// polynomial; `crc` goes in and comes out without the pre- and
// post-inversion. `size` is a multiple of 16, at least 64. Several times
// the speed of the table-driven loop, which a bundle's every byte passes.
TOLO_FOLD_TARGET std::uint32_t fold_crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  const __m128i r2r1 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i r4r3 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i r5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load16(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load16(data + 16), x3 = load16(data + 32), x4 = load16(data + 48);
  data += 64;
  size -= 64;
  for (; size >= 64; data += 64, size -= 64) {
    x1 = fold16(x1, r2r1, load16(data));
    x2 = fold16(x2, r2r1, load16(data + 16));
    x3 = fold16(x3, r2r1, load16(data + 32));
    x4 = fold16(x4, r2r1, load16(data + 48));
  }
  x1 = fold16(x1, r4r3, x2);
  x1 = fold16(x1, r4r3, x3);
  x1 = fold16(x1, r4r3, x4);
  for (; size >= 16; data += 16, size -= 16) x1 = fold16(x1, r4r3, load16(data));

  // 128 bits to 64, appending 32 zero bits.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(r4r3, x1, 0x01));
  // 64 bits to 32.
  __m128i low = _mm_and_si128(x1, mask32);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(low, r5, 0x00));
  // Barrett reduction.
  low = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly_mu, 0x10), mask32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(low, poly_mu, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool can_fold() {
  static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return available;
}
#endif

std::uint32_t extend(std::uint32_t crc, std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
#if defined(__x86_64__)
  if (size >= 64 && can_fold()) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = ~fold_crc32(~crc, data, folded);
    data += folded;
    size -= folded;
  }
#endif
  return extend_bytewise(crc, data, size);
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
