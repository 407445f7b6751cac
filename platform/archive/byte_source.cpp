/*
 * Makes one full read out of short ones by asking again for what is left; a size of 0 succeeds
 * without touching the source.
 */
#include "platform/archive/byte_source.hpp"

namespace tolo {

IoResult<void> read_exact(ByteSource& source, char* buffer, std::size_t size) {
  while (size > 0) {
    const std::size_t got = TOLO_TRY(source.read(buffer, size));
    if (got == 0) return io_fail(IoError::unexpected_eof(kFillBufferText));
    buffer += got;
    size -= got;
  }
  return {};
}

}  // namespace tolo
