#pragma once
// One gzip member (RFC 1952): its header, read and checked field by field,
// and its body, inflated on demand with the trailer's CRC-32 and length
// checked when the DEFLATE data ends. Only the first member is read.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/archive/byte_source.hpp"
#include "platform/archive/raw_inflate.hpp"

namespace tolo {

// Reads the ten fixed bytes and the optional fields FLG selects, leaving
// `source` at the first byte of the DEFLATE data. Every refusal is
// integrity_mismatch: "not a gzip member: magic 0x1f8b", "gzip compression
// method {} is not DEFLATE", "gzip reserved flag bits set: 0b00100000", and
// "gzip ... could not be read: {}" around a read error.
Result<void> read_gzip_header(ByteSource& source);

// The inflated bytes of the member whose header was just read from
// `source`. A read gives up to the asked number of bytes and 0 once the
// DEFLATE stream ended and the trailer matched. The errors are those of
// `source` unchanged, and "gzip stream ended before the DEFLATE data did",
// "DEFLATE stream is malformed: {name}", "gzip trailer is truncated",
// "gzip CRC-32 mismatch: stated 0x..., inflated 0x..." and "gzip length
// mismatch: stated {}, inflated {}".
class GzipBody final : public ByteSource {
 public:
  static constexpr std::size_t kInputBuffer = 65'536;

  explicit GzipBody(ByteSource& source);
  IoResult<std::size_t> read(char* buffer, std::size_t size) override;

  std::uint64_t inflated() const { return inflated_; }

 private:
  IoResult<void> check_trailer();

  ByteSource& source_;
  std::unique_ptr<char[]> input_;
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
  RawInflater inflater_;
  std::uint32_t crc_ = 0;
  std::uint64_t inflated_ = 0;
  bool finished_ = false;
};

}  // namespace tolo
