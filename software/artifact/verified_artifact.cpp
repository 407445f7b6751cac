#include "software/artifact/verified_artifact.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>

#include "software/prefix/software_error.hpp"
#include "storage/atomic/ordered_tasks.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {
namespace {

std::unexpected<ProviderError> unstable(std::string source) {
  return std::unexpected(ProviderError{ErrorCode::state_unavailable, std::string(kArtifactUnstableMessage),
                                       std::move(source)});
}

// A call on the artifact's path that failed. Finding nothing, or a link or
// another kind of entry, is the artifact's state; any other failure proves
// nothing about it and may pass, so it is named.
std::unexpected<ProviderError> unopened(std::string_view path, int err) {
  auto error = unstable(errno_text(err));
  if (tells_state(err)) return error;
  error.error().add(fmt::format("{}: {}", path, errno_text(err)));
  error.error().set_way_out(run_again_clause(fmt::format("{}the same command can be run again", once_put_right(err))));
  return error;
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

// The verification pass hashes every block twice: into the whole file's
// digest, one sequential SHA-256, and on its own. The reading thread hands
// the blocks on in groups of eight consecutive ones: one thread trailing it
// hashes each group into the whole digest, in order, while the tasks of an
// `OrderedTasks` compute the groups' block digests. A group, not a block, is
// handed on because waking a thread costs about as much as hashing a block.
// A group's buffer is free again once both are done with it; at most four
// groups, 2 MiB, are held, in one region reused throughout.
constexpr std::size_t kBlocksPerGroup = 8;
constexpr std::size_t kGroupBytes = kBlocksPerGroup * kArtifactBlockSize;
constexpr std::size_t kGroupsHeld = 4;
constexpr std::size_t kRegionBytes = kGroupsHeld * kGroupBytes;

class VerificationHashing {
 public:
  // `blocks` has room for every block digest of `length` bytes.
  VerificationHashing(std::uint64_t length, std::vector<Sha256Digest>& blocks) : blocks_(blocks) {
    const std::uint64_t groups = (length + kGroupBytes - 1) / kGroupBytes;
    const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(kGroupsHeld, groups));
    if (held == 0) return;
    region_.reset(static_cast<char*>(::operator new(held * kGroupBytes, std::align_val_t{kRegionBytes})));
    // One huge page rather than 512 small ones where the system offers it:
    // the first touch of each small page costs about as much as hashing it.
    if (held == kGroupsHeld) ::madvise(region_.get(), kRegionBytes, MADV_HUGEPAGE);
    for (std::size_t i = held; i > 0; --i) free_.push_back(region_.get() + (i - 1) * kGroupBytes);
    // A single group is hashed whole by the reading thread itself, and so
    // is everything when no thread can be started.
    if (groups > 1) {
      try {
        trailing_ = std::jthread([this](std::stop_token stop) { trail(stop); });
      } catch (const std::system_error&) {
      }
    }
  }
  // Stops the trailing thread, then waits for the tasks (the members, last
  // first), on every path out of the pass.
  ~VerificationHashing() = default;
  VerificationHashing(const VerificationHashing&) = delete;
  VerificationHashing& operator=(const VerificationHashing&) = delete;

  // A buffer of kGroupBytes for the next group, once one is free.
  char* next_buffer() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) return take_free();
    }
    // The tasks give their buffers back once waited for (the waiting thread
    // hashes along); the trailing thread as it moves on.
    (void)tasks_.wait();
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return !free_.empty(); });
    return take_free();
  }

  // The group of `bytes` in `buffer`, whose first block is block `first`.
  void hand_over(char* buffer, std::size_t first, std::size_t bytes) {
    const bool trailing = trailing_.joinable();
    {
      std::lock_guard lock(mutex_);
      users_[slot(buffer)] = trailing ? 2 : 1;
      if (trailing) unhashed_.push_back({buffer, bytes});
    }
    if (trailing)
      more_.notify_one();
    else
      whole_.update(buffer, bytes);
    tasks_.add([this, buffer, first, bytes]() -> Result<void> {
      for (std::size_t at = 0; at < bytes; at += kArtifactBlockSize)
        blocks_[first + at / kArtifactBlockSize] =
            Sha256::of(std::string_view(buffer + at, std::min(bytes - at, kArtifactBlockSize)));
      std::lock_guard lock(mutex_);
      release(buffer);
      return {};
    });
  }

  // Once every group was handed over: the whole file's digest, with every
  // block digest in place.
  Sha256Digest finish() {
    if (trailing_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      more_.notify_one();
      trailing_.join();
    }
    // The block digests' tasks never fail.
    (void)tasks_.wait();
    return whole_.finish();
  }

 private:
  struct Group {
    char* buffer;
    std::size_t bytes;
  };

  void trail(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (more_.wait(lock, stop, [&] { return !unhashed_.empty() || ended_; }) && !stop.stop_requested()) {
      if (unhashed_.empty()) return;
      const Group group = unhashed_.front();
      unhashed_.pop_front();
      lock.unlock();
      whole_.update(group.buffer, group.bytes);
      lock.lock();
      release(group.buffer);
    }
  }

  std::size_t slot(const char* buffer) const { return static_cast<std::size_t>(buffer - region_.get()) / kGroupBytes; }

  // Under the lock.
  char* take_free() {
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }

  // Under the lock: one of the buffer's users is done with it.
  void release(char* buffer) {
    if (--users_[slot(buffer)] > 0) return;
    free_.push_back(buffer);
    room_.notify_one();
  }

  struct Release {
    void operator()(char* region) const { ::operator delete(region, std::align_val_t{kRegionBytes}); }
  };

  std::vector<Sha256Digest>& blocks_;
  Sha256 whole_;
  std::unique_ptr<char, Release> region_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable_any more_;
  std::vector<char*> free_;
  std::array<int, kGroupsHeld> users_{};
  std::deque<Group> unhashed_;  // groups not yet in the whole digest, in order
  bool ended_ = false;
  OrderedTasks tasks_;       // waited for before what they use goes
  std::jthread trailing_;    // last: stopped and joined first
};

}  // namespace

Result<std::vector<Sha256Digest>> hash_artifact_blocks(int fd, const ReleaseBuild& build) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t count = (build.size + kArtifactBlockSize - 1) / kArtifactBlockSize;
  std::vector<Sha256Digest> blocks(static_cast<std::size_t>(count));
  Sha256Digest whole;
  {
    VerificationHashing hashing(build.size, blocks);
    char* buffer = nullptr;
    std::size_t first = 0;  // the block at the start of `buffer`
    std::size_t held = 0;   // bytes in `buffer`
    std::size_t index = 0;
    for (std::uint64_t remaining = build.size; remaining > 0; ++index) {
      if (!buffer) {
        buffer = hashing.next_buffer();
        first = index;
        held = 0;
      }
      if (budget_spent(start)) return unstable(std::string(kArtifactBudgetText));
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kArtifactBlockSize));
      if (auto read = read_fully(fd, buffer + held, n); !read) return unstable(read.error().text);
      held += n;
      remaining -= n;
      if (held == kGroupBytes || remaining == 0) {
        hashing.hand_over(buffer, first, held);
        buffer = nullptr;
      }
    }
    whole = hashing.finish();
  }
  char extra;
  ssize_t got;
  do got = ::read(fd, &extra, 1);
  while (got < 0 && errno == EINTR);
  if (got < 0) return unstable(errno_text(errno));
  if (got > 0) return differs();
  const DigestText computed = digest_text(whole);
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
    if (!directory) return unopened(parent, errno);
    auto opened = open_beneath(directory.get(), *name, O_RDONLY | O_NONBLOCK);
    if (!opened) return unopened(path, opened.error().value());
    file = std::move(*opened);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return unopened(path, errno);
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
