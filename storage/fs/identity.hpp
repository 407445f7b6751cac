#pragma once
// The identity of a file or directory: its device and inode numbers. Two
// observations name the same object exactly when both numbers are equal,
// which is how a held directory, lock file or observed file is proved to be
// the one seen before.

#include <sys/stat.h>

#include <cstdint>

namespace tolo {

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

inline Identity identity_of(const struct stat& st) {
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace tolo
