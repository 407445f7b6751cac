/*
 * Asks /proc which path a descriptor refers to.
 */
#include "storage/fs/descriptor_path.hpp"

#include <unistd.h>

#include <string>

namespace tolo {

std::optional<std::string> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t got = ::readlink(link.c_str(), path.data(), path.size());
  // readlink cuts silently, so a full buffer counts as failure; "pipe:[7]" has no leading slash
  // and names no path.
  if (got <= 0 || static_cast<std::size_t>(got) >= path.size() || path.front() != '/') return std::nullopt;
  path.resize(static_cast<std::size_t>(got));
  return path;
}

}  // namespace tolo
