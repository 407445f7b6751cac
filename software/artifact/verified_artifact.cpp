#include "software/artifact/verified_artifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/digest/digest.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {
namespace {

std::unexpected<ProviderError> unstable(std::string source) {
  return std::unexpected(ProviderError{ErrorCode::state_unavailable, std::string(kArtifactUnstableMessage),
                                       std::move(source)});
}

std::unexpected<ProviderError> differs() {
  return std::unexpected(
      ProviderError{ErrorCode::integrity_mismatch, std::string(kArtifactDiffersMessage), std::nullopt});
}

bool budget_spent(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start > kArtifactReadBudget;
}

// Exactly `size` bytes at the descriptor's offset (or at `offset` when one
// is given), interrupted calls repeated.
IoResult<void> read_fully(int fd, char* buffer, std::size_t size, std::optional<std::uint64_t> offset = std::nullopt) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = offset ? ::pread(fd, buffer + done, size - done, static_cast<off_t>(*offset + done))
                               : ::read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    if (got == 0) return io_fail(IoError::unexpected_eof(kFillBufferText));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

Result<std::vector<Sha256Digest>> hash_artifact_blocks(int fd, const ReleaseBuild& build) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<char[]> buffer(new char[kArtifactBlockSize]);
  Sha256 whole;
  std::vector<Sha256Digest> blocks;
  blocks.reserve(static_cast<std::size_t>((build.size + kArtifactBlockSize - 1) / kArtifactBlockSize));
  for (std::uint64_t remaining = build.size; remaining > 0;) {
    if (budget_spent(start)) return unstable(std::string(kArtifactBudgetText));
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kArtifactBlockSize));
    if (auto read = read_fully(fd, buffer.get(), n); !read) return unstable(read.error().text);
    const std::string_view bytes(buffer.get(), n);
    whole.update(bytes);
    blocks.push_back(Sha256::of(bytes));
    remaining -= n;
  }
  char extra;
  ssize_t got;
  do got = ::read(fd, &extra, 1);
  while (got < 0 && errno == EINTR);
  if (got < 0) return unstable(errno_text(errno));
  if (got > 0) return differs();
  const DigestText computed = digest_text(whole.finish());
  if (computed != build.sha256)
    return fail(ErrorCode::integrity_mismatch, "software artifact hashes to {}; the plan named {}", computed,
                build.sha256);
  return blocks;
}

Result<VerifiedArtifact> read_verified_software_artifact(const ReleaseBuild& build, std::string_view path) {
  const std::optional<std::string_view> name = file_name(path);
  if (!name) return differs();
  std::string parent = parent_path(path).value_or("");
  if (parent.empty()) parent = ".";
  UniqueFd file;
  {
    UniqueFd directory(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return unstable(errno_text(errno));
    auto opened = open_beneath(directory.get(), *name, O_RDONLY | O_NONBLOCK);
    if (!opened) return unstable(opened.error().message());
    file = std::move(*opened);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return unstable(errno_text(errno));
  if (!S_ISREG(st.st_mode) || build.size > kArtifactLengthLimit)
    return fail(ErrorCode::state_unavailable, "{}", kArtifactUnboundedMessage);
  if (static_cast<std::uint64_t>(st.st_size) != build.size)
    return fail(ErrorCode::integrity_mismatch, "software artifact is {} bytes; the plan named {}", st.st_size,
                build.size);
  std::vector<Sha256Digest> blocks = TOLO_TRY(hash_artifact_blocks(file.get(), build));

  VerifiedArtifact artifact;
  artifact.descriptor_ = std::move(file);
  artifact.opened_status_ = st;
  artifact.length_ = build.size;
  artifact.block_digests_ = std::move(blocks);
  artifact.block_buffer_.reset(new char[kArtifactBlockSize]);
  artifact.budget_start_ = std::chrono::steady_clock::now();
  artifact.planned_sha256_.assign(build.sha256);
  TOLO_TRY_VOID(check_artifact_stable(artifact));
  return artifact;
}

Result<void> check_artifact_stable(const VerifiedArtifact& artifact) {
  struct stat now;
  if (::fstat(artifact.descriptor_.get(), &now) != 0) return unstable(errno_text(errno));
  const struct stat& then = artifact.opened_status_;
  if (S_ISREG(now.st_mode) && now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == then.st_mtim.tv_nsec)
    return {};
  return differs();
}

void VerifiedArtifact::restart_reading(std::chrono::steady_clock::time_point start) {
  position_ = 0;
  cached_block_.reset();
  budget_start_ = start;
}

IoResult<std::size_t> VerifiedArtifact::read(char* buffer, std::size_t size) {
  if (size == 0 || position_ >= length_) return 0;
  if (budget_spent(budget_start_)) return io_fail({IoError::Kind::timed_out, std::string(kArtifactBudgetText)});
  const std::uint64_t index = position_ / kArtifactBlockSize;
  if (cached_block_ != index) {
    cached_block_.reset();
    const std::uint64_t start = index * kArtifactBlockSize;
    block_buffer_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - start, kArtifactBlockSize));
    TOLO_TRY_VOID(read_fully(descriptor_.get(), block_buffer_.get(), block_buffer_size_, start));
    if (index >= block_digests_.size() ||
        Sha256::of(std::string_view(block_buffer_.get(), block_buffer_size_)) != block_digests_[index])
      return io_fail(IoError::other(kArtifactBlockChangedText));
    cached_block_ = index;
  }
  const std::size_t within = static_cast<std::size_t>(position_ % kArtifactBlockSize);
  const std::size_t n = std::min(block_buffer_size_ - within, size);
  std::memcpy(buffer, block_buffer_.get() + within, n);
  position_ += n;
  return n;
}

IoResult<std::size_t> read_verified_artifact_block(VerifiedArtifact& artifact, char* buffer, std::size_t size) {
  return artifact.read(buffer, size);
}

IoResult<void> read_artifact_exact(VerifiedArtifact& artifact, char* buffer, std::size_t size) {
  return read_exact(artifact, buffer, size);
}

Result<void> finish_verified_artifact(VerifiedArtifact artifact) {
  Result<void> stable = check_artifact_stable(artifact);
  artifact.descriptor_.reset();
  artifact.block_buffer_.reset();
  artifact.block_digests_ = {};
  return stable;
}

}  // namespace tolo
