#pragma once
// Reading a whole small file that comes from outside (a record, a plan, an
// instruction file, a catalog manifest) without trusting it: only a regular
// file is read, never more than a stated bound, and a FIFO or device at the
// path is refused instead of waited on.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "storage/fs/file_failure.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

// Whether a symbolic link as the path's last component is followed or
// refused (ELOOP).
enum class FinalLink : bool { follow, refuse };

// Reads `fd` from its offset until end of file or until `limit` bytes are in
// hand, whichever comes first. The buffer starts at `expected_size` + 1 bytes
// (never more than `limit`), so a file of the size it was seen to have is
// read without growing the buffer, and one byte past it tells a file that
// grew.
SysResult<std::string> read_up_to(int fd, std::size_t limit, std::size_t expected_size);

// The bytes of the open file `fd`, at most `max_bytes` of them. A directory
// fails with EISDIR ("is a directory"), anything else that is not a regular
// file with EINVAL ("not a regular file"), and a file longer than the bound,
// also one that grows past it while it is read, with EFBIG
// ("longer than {} bytes").
std::expected<std::string, FileFailure> read_bounded_open_file(int fd, std::size_t max_bytes);

// Opens `path` without blocking (so a FIFO cannot stall the open) and reads
// it as read_bounded_open_file does. ENOENT tells a path that does not exist.
std::expected<std::string, FileFailure> read_bounded_regular_file(std::string_view path, std::size_t max_bytes,
                                                                  FinalLink link = FinalLink::follow);

}  // namespace tolo
