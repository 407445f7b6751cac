/*
 * Pushes a whole text to a descriptor, looping because one ::write may take only part of it or be
 * interrupted by a signal before taking anything.
 */
#include "platform/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tolo {
namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace tolo
