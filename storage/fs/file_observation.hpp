#pragma once
// A stable observation of one file beneath an anchor directory: the
// identities of its ancestor directories and the stamp of the file there,
// with the bytes that were digested, as observe_file.hpp and
// stable_read.hpp make them. The
// forward-configuration engine records observations and compares them
// later (their stored JSON forms are its own); the readers of the
// written-fields record (the configuration ownership, the backup path's
// refusal of structured contributions) read that file through one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "storage/digest/digest.hpp"
#include "storage/fs/identity.hpp"

namespace tolo {

// The observed state of one regular file.
struct Stamp {
  Identity identity;
  DigestText digest;       // of the whole content
  std::uint64_t length = 0;
  std::uint32_t mode = 0;  // st_mode & 0777
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Ancestor directories of an entry below the anchor, by "/"-joined relative
// path (for a/b/c: "a" and "a/b"), ascending by bytes; the anchor itself is
// never a key.
using ParentMap = std::map<std::string, Identity>;

// A file's stamp together with the bytes that were digested, so callers use
// them without reading the file again.
struct ObservedFile {
  Stamp stamp;
  std::string content;
};

struct Observation {
  ParentMap parents;
  std::optional<Stamp> file;  // none: nothing at the path
  std::string content;        // the file's bytes as read; empty without a file
};

}  // namespace tolo
