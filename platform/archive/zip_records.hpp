#pragma once
// The records of a ZIP archive that an extraction reads: the end of the
// central directory, the central directory headers and the fixed part of a
// local file header. No Zip64, spanning, encryption or data descriptors:
// each is refused by name. Every refusal is integrity_mismatch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::uint32_t kZipEndSignature = 0x06054b50;      // "PK\5\6"
inline constexpr std::uint32_t kZipCentralSignature = 0x02014b50;  // "PK\1\2"
inline constexpr std::uint32_t kZipLocalSignature = 0x04034b50;    // "PK\3\4"
inline constexpr std::size_t kZipEndRecordSize = 22;
inline constexpr std::size_t kZipCentralFixedSize = 46;
inline constexpr std::size_t kZipLocalFixedSize = 30;
// The end record and the longest comment it can carry.
inline constexpr std::size_t kZipTailWindow = kZipEndRecordSize + 65'535;

inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;

struct ZipEndRecord {
  std::uint16_t total_records = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
};

// The end record nearest the end of `tail` (the last bytes of the archive,
// at most kZipTailWindow of them): its offset, or none.
std::optional<std::size_t> find_zip_end_record(std::string_view tail);

// The end record at `at` in `tail`; refuses one cut short, Zip64 markers and
// a second disk.
Result<ZipEndRecord> read_zip_end_record(std::string_view tail, std::size_t at);

struct ZipCentralRecord {
  std::string name;  // valid UTF-8, as stored
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t local_header_offset = 0;
};

// The central directory header at `offset` in `directory`; `offset` moves
// past it (name, extra field and comment). Refuses a malformed or cut-short
// header, encryption, a data descriptor, a name that is not UTF-8 and
// Zip64 size or offset markers.
Result<ZipCentralRecord> read_zip_central_record(std::string_view directory, std::size_t& offset);

// The offset of an entry's data from the 30 fixed bytes of its local header
// read at `header_offset`; `path` names the entry when the signature is not
// there.
Result<std::uint64_t> zip_entry_data_offset(std::string_view local_header, std::uint64_t header_offset,
                                            std::string_view path);

}  // namespace tolo
