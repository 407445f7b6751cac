#include "platform/archive/raw_inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tolo {
namespace {

std::string_view zlib_error_name(int status) {
  switch (status) {
    case Z_ERRNO: return "ErrNo";
    case Z_STREAM_ERROR: return "Stream";
    case Z_MEM_ERROR: return "Mem";
    case Z_BUF_ERROR: return "Buf";
    case Z_VERSION_ERROR: return "Version";
    default: return "Data";  // Z_DATA_ERROR, and Z_NEED_DICT, which raw data never asks for
  }
}

}  // namespace

void RawInflater::Free::operator()(z_stream_s* stream) const {
  inflateEnd(stream);
  delete stream;
}

RawInflater::RawInflater() : stream_(new z_stream_s{}) {
  // Negative window bits: raw DEFLATE, no header or trailer of zlib's own.
  init_status_ = inflateInit2(stream_.get(), -MAX_WBITS);
}

// inflateEnd on a stream whose initialisation failed is harmless.
RawInflater::~RawInflater() = default;

std::expected<RawInflater::Step, std::string_view> RawInflater::inflate(std::string_view input, char* output,
                                                                      std::size_t capacity) {
  if (init_status_ != Z_OK) return std::unexpected(zlib_error_name(init_status_));
  if (ended_) return Step{0, 0, true};
  z_stream_s& z = *stream_;
  // zlib counts in 32-bit units; a larger request simply takes more calls.
  const uInt in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
  const uInt out = static_cast<uInt>(std::min<std::size_t>(capacity, UINT_MAX));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = in;
  z.next_out = reinterpret_cast<Bytef*>(output);
  z.avail_out = out;
  const int status = ::inflate(&z, Z_NO_FLUSH);
  Step step{in - z.avail_in, out - z.avail_out, status == Z_STREAM_END};
  z.next_in = nullptr;
  z.next_out = nullptr;
  if (status != Z_OK && status != Z_STREAM_END) return std::unexpected(zlib_error_name(status));
  ended_ = step.ended;
  return step;
}

}  // namespace tolo
