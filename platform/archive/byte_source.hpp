#pragma once
// Something archive bytes are read from: a verified artifact, or the
// inflated body of a gzip member over one.

#include <cstddef>

#include "platform/archive/io_error.hpp"

namespace tolo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buffer`; 0 means the end of the data (or an
  // empty request). A source never reports an interrupted call.
  virtual IoResult<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// Fills the whole buffer; data that ends first is the unexpected-end error
// "failed to fill whole buffer".
IoResult<void> read_exact(ByteSource& source, char* buffer, std::size_t size);

}  // namespace tolo
