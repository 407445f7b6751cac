/*
 * Walks a ZIP artifact from its end record to the central directory and, for each entry there,
 * into the local header it points at. Offsets and lengths taken from the artifact go through
 * `Bytes`, which tests them against its size, and the first failure returns as a ProtocolError.
 * Nothing is unpacked, since members must be stored, so a member's data is a plain slice of the
 * artifact. `check_leading_members` takes the resulting list as its input, because the directory
 * read accepts members in whatever order the archive lists them.
 */
#include "provider-v3/src/bundle/zip_reader.hpp"

#include <array>
#include <cstdint>
#include <set>

#include "platform/archive/crc32.hpp"
#include "platform/archive/little_endian.hpp"
#include "platform/archive/zip_records.hpp"
#include "platform/unicode.hpp"

namespace tolo {
namespace {

constexpr std::uint16_t kPinnedTime = 0;
// The MS-DOS date keeps years since 1980 from bit 9 up, the month from bit 5 and the day in the
// low five bits: 0, 1 and 1 give 0 + 32 + 1 = 33, or 0x0021. An all-zero date would mean month 0
// and day 0, which is no calendar date.
constexpr std::uint16_t kPinnedDate = 0x0021;  // 1980-01-01

std::unexpected<ProtocolError> malformed(std::string_view message) {
  return std::unexpected(ProtocolError::coded(ReasonCode::unsupported_bundle_format, std::string(message)));
}

ProtocolError pinned_timestamp_error() {
  return ProtocolError::coded(ReasonCode::unsupported_bundle_format,
                              "a bundle member's timestamp is pinned to 1980-01-01T00:00:00; a local clock in the "
                              "archive would make the same input produce different bytes");
}

// Little-endian fixed-width reads that refuse to reach past the end.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}

  // Compares by subtraction because `at + size` could wrap in 64 bits, and the first test keeps
  // the subtraction from going below zero. With 100 bytes, `at` 98 and `size` 4 fail as 4 > 2,
  // while `at` 100 with `size` 0 fits.
  bool fits(std::uint64_t at, std::uint64_t size) const {
    return at <= bytes_.size() && size <= bytes_.size() - at;
  }
  ProtocolResult<std::uint16_t> u16(std::uint64_t at) const {
    if (!fits(at, 2)) return malformed("the artifact is truncated");
    return load_le16(bytes_, static_cast<std::size_t>(at));
  }
  ProtocolResult<std::uint32_t> u32(std::uint64_t at) const {
    if (!fits(at, 4)) return malformed("the artifact is truncated");
    return load_le32(bytes_, static_cast<std::size_t>(at));
  }
  // A member name: inside the artifact and valid UTF-8.
  ProtocolResult<std::string_view> name(std::uint64_t at, std::uint64_t size) const {
    if (!fits(at, size)) return malformed("a member name runs past the end of the artifact");
    std::string_view text = bytes_.substr(at, size);
    if (!is_valid_utf8(text)) return malformed("a member name is not valid UTF-8");
    return text;
  }
  // Refuses nothing itself: `substr` shortens a range that is too long and throws when `at` is
  // past the end, so `fits` has to be checked first.
  std::string_view view(std::uint64_t at, std::uint64_t size) const { return bytes_.substr(at, size); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

ProtocolResult<void> check_pinned_member_timestamp(std::uint16_t time, std::uint16_t date) {
  if (time != kPinnedTime || date != kPinnedDate) return std::unexpected(pinned_timestamp_error());
  return {};
}

// The member's data, read through the local header the central record names.
ProtocolResult<std::string_view> read_artifact_local_header(const Bytes& bytes, std::uint64_t local,
                                                            std::string_view central_name, std::uint32_t size) {
  if (TOLO_TRY(bytes.u32(local)) != kZipLocalSignature)
    return refuse(ReasonCode::unsupported_bundle_format, "member {} has no local header", central_name);
  if (TOLO_TRY(bytes.u16(local + 8)) != 0)
    return refuse(ReasonCode::unsupported_bundle_format, "member {} is compressed", central_name);
  const auto time = TOLO_TRY(bytes.u16(local + 10));
  const auto date = TOLO_TRY(bytes.u16(local + 12));
  TOLO_TRY_VOID(check_pinned_member_timestamp(time, date));
  const std::uint16_t name_length = TOLO_TRY(bytes.u16(local + 26));
  if (TOLO_TRY(bytes.u16(local + 28)) != 0)
    return refuse(ReasonCode::unsupported_bundle_format, "member {} carries a local extra field", central_name);
  const std::string_view local_name = TOLO_TRY(bytes.name(local + kZipLocalFixedSize, name_length));
  if (local_name != central_name)
    return refuse(ReasonCode::unsupported_bundle_format, "member {} is named differently in its local header",
                  central_name);
  // The data starts right after the name, as the extra field was just required to be empty: for a
  // header at 0 and the name "bundle.json", 30 + 11 = 41. The sum is 64-bit, so a local offset
  // near 2^32 cannot wrap back into the artifact.
  const std::uint64_t data = local + kZipLocalFixedSize + name_length;
  if (!bytes.fits(data, size))
    return refuse(ReasonCode::unsupported_bundle_format, "member {} is truncated", central_name);
  return bytes.view(data, size);
}

}  // namespace

ProtocolResult<std::vector<BundleMember>> read_bundle_zip_directory(std::string_view artifact,
                                                                    std::vector<std::uint32_t> crc_checkpoints) {
  const Bytes bytes(artifact);
  if (artifact.size() < kZipEndRecordSize) return malformed("the artifact is too short to be a ZIP");
  const std::uint64_t end = artifact.size() - kZipEndRecordSize;
  if (TOLO_TRY(bytes.u32(end)) != kZipEndSignature)
    return malformed("the artifact does not end with a comment-free end-of-central-directory record");
  // One 32-bit read covers two adjacent 16-bit fields, this disk's number and the disk where the
  // central directory starts; both must be 0.
  if (TOLO_TRY(bytes.u32(end + 4)) != 0) return malformed("a bundle is a single-disk archive");
  const std::uint16_t total = TOLO_TRY(bytes.u16(end + 10));
  if (TOLO_TRY(bytes.u16(end + 8)) != total) return malformed("the central directory spans disks");
  if (TOLO_TRY(bytes.u16(end + 20)) != 0) return malformed("a bundle carries no archive comment");

  ArtifactCrc crcs(artifact, std::move(crc_checkpoints));
  std::vector<BundleMember> members;
  members.reserve(total);
  std::uint64_t record = TOLO_TRY(bytes.u32(end + 16));
  for (std::size_t index = 0; index < total; ++index) {
    if (TOLO_TRY(bytes.u32(record)) != kZipCentralSignature)
      return refuse(ReasonCode::unsupported_bundle_format, "central directory entry {} is malformed", index);
    // The high byte of the version-made-by field is the creating system, 3 for Unix: 0x0314 >> 8
    // is 3 and passes, while 0x0014 gives 0 and is refused.
    if (TOLO_TRY(bytes.u16(record + 4)) >> 8 != 3) return malformed("every bundle member is written by a Unix creator");
    if (TOLO_TRY(bytes.u16(record + 8)) != 0) return malformed("a bundle member sets no general-purpose flags");
    if (TOLO_TRY(bytes.u16(record + 10)) != 0) return malformed("a bundle member is stored, never compressed");
    const auto time = TOLO_TRY(bytes.u16(record + 12));
    const auto date = TOLO_TRY(bytes.u16(record + 14));
    TOLO_TRY_VOID(check_pinned_member_timestamp(time, date));
    const std::uint32_t crc = TOLO_TRY(bytes.u32(record + 16));
    const std::uint32_t compressed = TOLO_TRY(bytes.u32(record + 20));
    const std::uint32_t size = TOLO_TRY(bytes.u32(record + 24));
    if (compressed != size) return malformed("a stored member's two sizes disagree");
    const std::uint16_t name_length = TOLO_TRY(bytes.u16(record + 28));
    const std::uint16_t extra_length = TOLO_TRY(bytes.u16(record + 30));
    const std::uint16_t comment_length = TOLO_TRY(bytes.u16(record + 32));
    if (extra_length != 0 || comment_length != 0) return malformed("a bundle member carries no extra or comment field");
    TOLO_TRY_VOID(bytes.u32(record + 38));  // external attributes: present, not interpreted
    const std::uint32_t local = TOLO_TRY(bytes.u32(record + 42));
    const std::string_view name = TOLO_TRY(bytes.name(record + kZipCentralFixedSize, name_length));
    const std::string_view data = TOLO_TRY(read_artifact_local_header(bytes, local, name, size));
    // The checksum is asked for by position in the artifact, which the pointer difference gives
    // because `data` is a view into `artifact`; a copy of the bytes would break this.
    if (crcs.of(static_cast<std::size_t>(data.data() - artifact.data()), data.size()) != crc)
      return refuse(ReasonCode::digest_mismatch, "member {} does not match its recorded CRC", name);
    members.push_back(BundleMember{name, data});
    // The next record follows at once, since the extra and comment lengths were required to be 0:
    // "bundle.json" moves the position on by 46 + 11 = 57 bytes.
    record += kZipCentralFixedSize + name_length;
  }
  return members;
}

// The leading check runs first, so an empty list is refused as having no "bundle.json", and
// `members[0]` is sure to exist at the end. The duplicate check covers the whole list and compares
// names byte for byte, so names that differ only in case count as different.
ProtocolResult<std::string_view> check_leading_members(const std::vector<BundleMember>& members) {
  static constexpr std::array<std::string_view, 4> kLeading = {kManifestMember, kPassportMember,
                                                               kCompositionReportMember, kConversionReportMember};
  for (std::size_t index = 0; index < kLeading.size(); ++index) {
    if (index >= members.size())
      return refuse(ReasonCode::unsupported_bundle_format, "the bundle has no {}", kLeading[index]);
    if (members[index].name != kLeading[index])
      return refuse(ReasonCode::unsupported_bundle_format, "member {} is {}, not {}", index,
                    members[index].name, kLeading[index]);
  }
  std::set<std::string_view> seen;
  for (const auto& member : members)
    if (!seen.insert(member.name).second)
      return refuse(ReasonCode::path_duplicate, "member {} appears twice", member.name);
  return members[0].data;
}

}  // namespace tolo
