/*
 * Finds the way from the end of a ZIP archive to an entry's data. A caller locates the end record
 * in the archive's tail, reads the directory's place from it, steps through the central records
 * with one running offset, and turns each local header into a data offset. Sizes are tested before
 * the central and end record fields they cover are loaded, and the first failed test decides the
 * message.
 */
#include "platform/archive/zip_records.hpp"

#include "platform/archive/little_endian.hpp"
#include "platform/unicode.hpp"

namespace tolo {
namespace {

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64Marker16 = 0xFFFF;

// Takes fixed messages only; the unexpected it returns converts to the Result of whichever reader
// calls it.
std::unexpected<ProviderError> refuse_zip(std::string_view message) {
  return std::unexpected(ProviderError{ErrorCode::integrity_mismatch, std::string(message), std::nullopt});
}

}  // namespace

std::optional<std::size_t> find_zip_end_record(std::string_view tail) {
  const std::size_t t = tail.size();
  if (t < 4) return std::nullopt;
  // From where a whole record would end the tail back to its start, so the
  // record nearest the end wins; a tail shorter than a record is looked at
  // only at its start, and what is found there is cut short.
  std::size_t at = t >= kZipEndRecordSize + 1 ? t - kZipEndRecordSize : 0;
  for (;;) {
    if (load_le32(tail, at) == kZipEndSignature) return at;
    // Tested before the decrement, since an unsigned position would wrap below zero.
    if (at == 0) return std::nullopt;
    --at;
  }
}

Result<ZipEndRecord> read_zip_end_record(std::string_view tail, std::size_t at) {
  const std::string_view record = tail.substr(at);
  // The last field read ends at byte 20; the comment length after it is not used. `at` must lie
  // within the tail, as find_zip_end_record gives it.
  if (record.size() < 20) return refuse_zip("zip record ends inside a field");
  const std::uint16_t disk = load_le16(record, 4);
  const std::uint16_t directory_disk = load_le16(record, 6);
  ZipEndRecord end{load_le16(record, 10), load_le32(record, 12), load_le32(record, 16)};
  // Comes before the disk test, so an archive that fails both is refused as Zip64.
  if (end.directory_offset == kZip64Marker32 || end.total_records == kZip64Marker16)
    return refuse_zip("zip uses the Zip64 format, which this reader does not accept");
  if (disk != 0 || directory_disk != 0) return refuse_zip("zip spans multiple disks");
  return end;
}

// `offset` changes only on success, so after a refusal it still points at the refused header.
Result<ZipCentralRecord> read_zip_central_record(std::string_view directory, std::size_t& offset) {
  if (offset > directory.size()) return refuse_zip("zip central directory ends early");
  const std::string_view record = directory.substr(offset);
  if (record.size() < 4 || load_le32(record, 0) != kZipCentralSignature)
    return refuse_zip("zip central directory header is malformed");
  if (record.size() < 10) return refuse_zip("zip record ends inside a field");
  const std::uint16_t flags = load_le16(record, 8);
  if (flags & kFlagEncrypted) return refuse_zip("zip entry is encrypted");
  if (flags & kFlagDataDescriptor)
    return refuse_zip("zip entry carries a data descriptor, whose sizes this reader will not trust");
  // Covers the three lengths, the last of which ends at byte 34. The fields up to byte 46 are
  // covered by the name test below.
  if (record.size() < 34) return refuse_zip("zip record ends inside a field");
  const std::size_t name_length = load_le16(record, 28);
  const std::size_t extra_length = load_le16(record, 30);
  const std::size_t comment_length = load_le16(record, 32);
  if (kZipCentralFixedSize + name_length > record.size()) return refuse_zip("zip entry name is truncated");
  ZipCentralRecord out;
  const std::string_view name = record.substr(kZipCentralFixedSize, name_length);
  if (!is_valid_utf8(name)) return refuse_zip("zip entry name is not valid UTF-8");
  out.name.assign(name);
  out.method = load_le16(record, 10);
  out.crc32 = load_le32(record, 16);
  out.compressed_size = load_le32(record, 20);
  out.uncompressed_size = load_le32(record, 24);
  out.local_header_offset = load_le32(record, 42);
  // A real value of 4294967295 cannot be told from the marker and is refused as well.
  if (out.compressed_size == kZip64Marker32 || out.uncompressed_size == kZip64Marker32 ||
      out.local_header_offset == kZip64Marker32)
    return refuse_zip("zip entry uses a Zip64 extended field, which this reader does not accept");
  // A 5-byte name with no extra field or comment moves it by 51. If the lengths lead past the
  // directory, the next call refuses at its first test.
  offset += kZipCentralFixedSize + name_length + extra_length + comment_length;
  return out;
}

// `local_header` must hold all 30 fixed bytes. The lengths come from the local header because its
// extra field may differ from the central one: a header at 100 with a 5-byte name and 28 extra
// bytes gives 163.
Result<std::uint64_t> zip_entry_data_offset(std::string_view local_header, std::uint64_t header_offset,
                                            std::string_view path) {
  if (load_le32(local_header, 0) != kZipLocalSignature)
    return fail(ErrorCode::integrity_mismatch, "{} does not start with a local file header", path);
  // A 32-bit offset and two 16-bit lengths cannot pass the 64-bit range.
  return header_offset + kZipLocalFixedSize + load_le16(local_header, 26) + load_le16(local_header, 28);
}

}  // namespace tolo
