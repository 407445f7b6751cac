#pragma once
// Reading the bundle file a caller names, bounded by what the caller claims
// about it: the file is examined before it is read, only a regular file is
// read, and never more than one byte past the claimed size.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The SHA-256 of the bytes read, computed by a thread that follows the
// reads and may still be at work when they are done, so that the checks
// made on the bytes can run meanwhile. Whatever they find is answered only
// once the digest is known: a refusal for the digest comes first.
class PendingDigest {
 public:
  PendingDigest();
  ~PendingDigest();
  PendingDigest(PendingDigest&&) noexcept;
  PendingDigest& operator=(PendingDigest&&) noexcept;

  // Waits for the digest (at most once).
  Sha256Digest wait();

 private:
  friend ProtocolResult<struct ReadArtifact> read_bundle_artifact(const OpenedArtifact& file, std::string_view path,
                                                                 std::uint64_t claimed_size);
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes read, their SHA-256 and the prefix CRCs an `ArtifactCrc` over
// them keeps, computed as they were read.
struct ReadArtifact {
  std::shared_ptr<const std::string> bytes;
  PendingDigest digest;
  std::vector<std::uint32_t> crc_checkpoints;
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
