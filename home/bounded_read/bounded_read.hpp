#pragma once
// Reading a whole small file that comes from outside (an instruction file,
// a catalog manifest) without trusting it: only a regular file is read,
// never more than a stated bound, and a FIFO or device at the path is
// refused instead of waited on.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tolo {

enum class FinalLink : bool { follow, refuse };

struct BoundedReadFailure {
  int err = 0;       // the system error (ENOENT: no such file; ELOOP: a refused link); 0 for the checks here
  std::string text;  // for a message: the system's text or what was wrong
};

// The bytes of the file at `path`, at most `max_bytes` of them. A symbolic
// link as the path's last component is followed or refused (ELOOP) as asked.
// Anything but a regular file fails ("is a directory", "not a regular file"),
// and so does a file longer than the bound, also one that grows past it
// while it is read ("longer than {} bytes").
std::expected<std::string, BoundedReadFailure> read_bounded_regular_file(std::string_view path,
                                                                         std::size_t max_bytes, FinalLink link);

}  // namespace tolo
