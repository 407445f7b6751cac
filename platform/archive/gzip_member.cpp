/*
 * Reads a gzip member from a byte source in two stages that share the source's position. The
 * header must be read first, which leaves the source at the DEFLATE data; the body then pulls
 * compressed input through its own buffer, inflates into the caller's buffer and keeps a running
 * CRC-32 and length. When the DEFLATE stream ends, those totals are compared with the trailer
 * before the last bytes are handed out.
 */
#include "platform/archive/gzip_member.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/archive/crc32.hpp"
#include "platform/archive/little_endian.hpp"

namespace tolo {
namespace {

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kReservedFlags = 0xE0;

Result<void> read_field(ByteSource& source, char* buffer, std::size_t size, std::string_view context) {
  if (auto read = read_exact(source, buffer, size); !read)
    return std::unexpected(wrap_io_error(ErrorCode::integrity_mismatch, context, read.error()));
  return {};
}

// A zero-terminated field, read a byte at a time and dropped.
Result<void> skip_zero_terminated(ByteSource& source, std::string_view field) {
  // Built once, ahead of the loop, because the field has no stated length and may run to many
  // reads.
  const std::string context = fmt::format("gzip {} field could not be read", field);
  // Any nonzero start value will do; it gets the loop to its first read.
  char byte = 1;
  while (byte != 0) TOLO_TRY_VOID(read_field(source, &byte, 1, context));
  return {};
}

}  // namespace

Result<void> read_gzip_header(ByteSource& source) {
  char fixed[10];
  TOLO_TRY_VOID(read_field(source, fixed, sizeof fixed, "gzip header could not be read"));
  const auto id1 = static_cast<unsigned char>(fixed[0]);
  const auto id2 = static_cast<unsigned char>(fixed[1]);
  if (id1 != 0x1f || id2 != 0x8b)
    return fail(ErrorCode::integrity_mismatch, "not a gzip member: magic 0x{:02x}{:02x}", id1, id2);
  if (const auto method = static_cast<unsigned char>(fixed[2]); method != 8)
    return fail(ErrorCode::integrity_mismatch, "gzip compression method {} is not DEFLATE", method);
  const auto flags = static_cast<unsigned char>(fixed[3]);
  if (flags & kReservedFlags) return fail(ErrorCode::integrity_mismatch, "gzip reserved flag bits set: 0b{:08b}", flags);
  // The optional fields carry no tags, so they must be taken in the order the format stores them:
  // extra, name, comment, checksum.
  if (flags & kFlagExtra) {
    char length[2];
    TOLO_TRY_VOID(read_field(source, length, 2, "gzip extra field length could not be read"));
    // At most 65,535, being a 16-bit length; 1,300 bytes are dropped in reads of 512, 512 and 276.
    std::size_t left = load_le16(std::string_view(length, 2), 0);
    char skipped[512];
    while (left > 0) {
      const std::size_t n = std::min(left, sizeof skipped);
      TOLO_TRY_VOID(read_field(source, skipped, n, "gzip extra field could not be read"));
      left -= n;
    }
  }
  if (flags & kFlagName) TOLO_TRY_VOID(skip_zero_terminated(source, "name"));
  if (flags & kFlagComment) TOLO_TRY_VOID(skip_zero_terminated(source, "comment"));
  if (flags & kFlagHeaderCrc) {
    char crc[2];
    TOLO_TRY_VOID(read_field(source, crc, 2, "gzip header checksum could not be read"));
  }
  return {};
}

GzipBody::GzipBody(ByteSource& source) : source_(source), input_(new char[kInputBuffer]) {}

IoResult<std::size_t> GzipBody::read(char* buffer, std::size_t size) {
  // An empty request must stop here, since the inflater could make no progress without output
  // space.
  if (size == 0 || finished_) return 0;
  for (;;) {
    // Refill only when all input is used up, as a new read overwrites the buffer from its start.
    if (consumed_ == filled_) {
      filled_ = TOLO_TRY(source_.read(input_.get(), kInputBuffer));
      consumed_ = 0;
      if (filled_ == 0) return io_fail(IoError::unexpected_eof("gzip stream ended before the DEFLATE data did"));
    }
    auto step = inflater_.inflate(std::string_view(input_.get() + consumed_, filled_ - consumed_), buffer, size);
    if (!step) return io_fail(IoError::other(fmt::format("DEFLATE stream is malformed: {}", step.error())));
    consumed_ += step->consumed;
    // The checksum covers the inflated bytes, not the compressed ones.
    crc_ = extend_crc32(crc_, std::string_view(buffer, step->produced));
    inflated_ += step->produced;
    if (step->ended) {
      finished_ = true;
      TOLO_TRY_VOID(check_trailer());
      return step->produced;
    }
    // Input can be consumed with no output yet, for example while block headers are read.
    // Returning 0 then would look like the end of the data, so the loop goes on.
    if (step->produced > 0) return step->produced;
  }
}

IoResult<void> GzipBody::check_trailer() {
  char trailer[8];
  // The input buffer may already hold some or all of the trailer. With 3 bytes left in it, those
  // are copied first and the other 5 are read from the source.
  std::size_t have = std::min(filled_ - consumed_, sizeof trailer);
  std::memcpy(trailer, input_.get() + consumed_, have);
  consumed_ += have;
  // The rest comes straight from the source, never more than the trailer:
  // what follows the member is not read.
  while (have < sizeof trailer) {
    const std::size_t got = TOLO_TRY(source_.read(trailer + have, sizeof trailer - have));
    if (got == 0) return io_fail(IoError::unexpected_eof("gzip trailer is truncated"));
    have += got;
  }
  const std::string_view bytes(trailer, sizeof trailer);
  const std::uint32_t stated_crc = load_le32(bytes, 0);
  const std::uint32_t stated_size = load_le32(bytes, 4);
  if (stated_crc != crc_)
    return io_fail(IoError::invalid_data(fmt::format("gzip CRC-32 mismatch: stated 0x{:08x}, inflated 0x{:08x}",
                                                     stated_crc, crc_)));
  // The trailer holds the length modulo 2^32, so the total is cut to 32 bits: 4,294,967,301
  // inflated bytes match a stated 5.
  if (stated_size != static_cast<std::uint32_t>(inflated_))
    return io_fail(IoError::invalid_data(fmt::format("gzip length mismatch: stated {}, inflated {}", stated_size,
                                                     inflated_)));
  return {};
}

}  // namespace tolo
