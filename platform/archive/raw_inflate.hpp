#pragma once
// Raw DEFLATE decompression (no zlib or gzip wrapper), one call at a time
// into the caller's buffer, over zlib's inflate.

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

struct z_stream_s;

namespace tolo {

class RawInflater {
 public:
  RawInflater();
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  struct Step {
    std::size_t consumed = 0;  // bytes of the input taken
    std::size_t produced = 0;  // bytes written to the output
    bool ended = false;        // the DEFLATE stream is complete
  };

  // Inflates from `input` into `output[0, capacity)`. An error is named as
  // the messages show it: "ErrNo", "Stream", "Data", "Mem", "Buf" (no
  // progress was possible) or "Version". Once the stream has ended every
  // further call reports the end and takes nothing.
  std::expected<Step, std::string_view> inflate(std::string_view input, char* output, std::size_t capacity);

 private:
  struct Free {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, Free> stream_;
  int init_status_;
  bool ended_ = false;
};

}  // namespace tolo
