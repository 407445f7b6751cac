#pragma once
// A downloaded release artifact, verified against the build the plan named:
// one open regular file whose size and whole-file SHA-256 equal the planned
// values, with the SHA-256 of each 64 KiB block recorded as it was hashed.
// Every later read re-reads its block from the same descriptor and re-hashes
// it against that record, so a file rewritten, truncated or replaced after
// verification can never feed unverified bytes into an installation: the
// read fails instead. Verification and all later reads each have 20 seconds.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/archive/byte_source.hpp"
#include "platform/errors.hpp"
#include "platform/sha256.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

inline constexpr std::size_t kArtifactBlockSize = 65'536;
inline constexpr std::uint64_t kArtifactLengthLimit = 8'589'934'592;  // 8 GiB
inline constexpr std::chrono::seconds kArtifactReadBudget{20};

inline constexpr std::string_view kArtifactUnstableMessage = "software artifact is not a stable, bounded regular file";
inline constexpr std::string_view kArtifactUnboundedMessage = "software artifact is not a bounded regular file";
inline constexpr std::string_view kArtifactDiffersMessage =
    "software artifact differs from the compiled length or SHA-256";
inline constexpr std::string_view kArtifactBudgetText = "software artifact read budget exceeded";
inline constexpr std::string_view kArtifactBlockChangedText = "software artifact block changed after verification";

class VerifiedArtifact final : public ByteSource {
 public:
  VerifiedArtifact(VerifiedArtifact&&) = default;
  VerifiedArtifact& operator=(VerifiedArtifact&&) = default;

  // Verified bytes from the read position, never crossing a block boundary
  // in one call; 0 at the end. The errors are "software artifact read budget
  // exceeded", "software artifact block changed after verification", "failed
  // to fill whole buffer" and the system's own.
  IoResult<std::size_t> read(char* buffer, std::size_t size) override;

  std::uint64_t length() const { return length_; }
  std::uint64_t position() const { return position_; }
  // Any offset; one at or past the end reads as the end.
  void set_position(std::uint64_t position) { position_ = position; }
  // Reading starts over at offset 0 with the cache dropped and a fresh read
  // budget counted from `start`.
  void restart_reading(std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
  std::string_view planned_sha256() const { return planned_sha256_; }
  std::size_t block_count() const { return block_digests_.size(); }

 private:
  VerifiedArtifact() = default;
  friend Result<VerifiedArtifact> read_verified_software_artifact(const ReleaseBuild& build, std::string_view path);
  friend Result<void> check_artifact_stable(const VerifiedArtifact& artifact);
  friend Result<void> finish_verified_artifact(VerifiedArtifact artifact);

  UniqueFd descriptor_;
  struct stat opened_status_ {};
  std::uint64_t length_ = 0;
  std::vector<Sha256Digest> block_digests_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> cached_block_;
  std::unique_ptr<char[]> block_buffer_;
  std::size_t block_buffer_size_ = 0;
  std::chrono::steady_clock::time_point budget_start_;
  std::string planned_sha256_;
};

// Opens `path` (its last component not followed if it is a link, a FIFO
// never waited on), checks that it is a regular file of the build's size,
// hashes it block by block against the build's digest text and checks that
// it did not change meanwhile.
Result<VerifiedArtifact> read_verified_software_artifact(const ReleaseBuild& build, std::string_view path);

// The verification pass over the open file from its offset: the block
// digests, once the whole file was found to be exactly the build's size and
// SHA-256. The calling thread reads; the whole file's digest and the block
// digests are computed meanwhile on threads of the pass's own, all joined
// before it returns.
Result<std::vector<Sha256Digest>> hash_artifact_blocks(int fd, const ReleaseBuild& build);

// The file is still a regular file of the size and modification time it
// had when it was opened.
Result<void> check_artifact_stable(const VerifiedArtifact& artifact);

// The artifact's read, as a free function: see VerifiedArtifact::read.
IoResult<std::size_t> read_verified_artifact_block(VerifiedArtifact& artifact, char* buffer, std::size_t size);

// Fills the buffer from the read position ("failed to fill whole buffer"
// when the artifact ends first).
IoResult<void> read_artifact_exact(VerifiedArtifact& artifact, char* buffer, std::size_t size);

// A last stability check; the descriptor is closed whatever it finds.
Result<void> finish_verified_artifact(VerifiedArtifact artifact);

}  // namespace tolo
