#pragma once
// Reading the bundle file a caller names, bounded by what the caller claims
// about it: the file is examined before it is read, only a regular file is
// read, and never more than one byte past the claimed size.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/sha256.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// An open bundle file and its length when it was opened.
struct OpenedArtifact {
  UniqueFd fd;
  std::uint64_t length = 0;
};

// Opens the named file without blocking (a FIFO cannot hang the reader) and
// requires a regular file. Refusal: digest_mismatch
// "cannot read the bundle at {path}: {system message}".
ProtocolResult<OpenedArtifact> open_bundle_artifact(std::string_view path);

// The bytes read and their SHA-256, computed as they were read.
struct ReadArtifact {
  std::string bytes;
  Sha256Digest digest{};
};

// Reads the opened file up to `claimed_size` plus one byte, so that a file
// that grew since it was opened shows as too long without being read whole;
// the memory is not cleared before the bytes land in it, and each block is
// hashed as it arrives. A read failure is refused as `open_bundle_artifact`
// refuses. The caller has bounded `claimed_size` already (it is allocated up
// front).
ProtocolResult<ReadArtifact> read_bundle_artifact(const OpenedArtifact& file, std::string_view path,
                                                  std::uint64_t claimed_size);

}  // namespace tolo
