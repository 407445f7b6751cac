#include "provider-v3/src/bundle/artifact_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/archive/crc32.hpp"

namespace tolo {
namespace {

std::unexpected<ProtocolError> cannot_read(std::string_view path, std::string_view why) {
  return refuse(ReasonCode::digest_mismatch, "cannot read the bundle at {}: {}", path, why);
}

// A call on the bundle that failed with `err`.
std::unexpected<ProtocolError> cannot_read(std::string_view path, int err) {
  auto refused = cannot_read(path, errno_text(err));
  refused.error().failed_call = {err, "read"};
  return refused;
}

// Asks for huge pages over the whole 2 MiB pages of fresh memory about to
// be filled: each 4 KiB page otherwise costs a fault, a cleared page and a
// TLB entry, which for a bundle of tens of megabytes outweigh reading and
// hashing it. Only advice: where the system offers none, nothing changes.
void prefer_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Hands the bytes a reader places in one buffer to `consume`, in order, on
// a thread of its own that follows the reader, so that reading and the
// work on the bytes overlap. Without a thread the bytes are consumed as
// they are placed.
class Trailing {
 public:
  using Consume = std::function<void(std::string_view)>;

  Trailing(const char* data, bool threaded, Consume consume) : data_(data), consume_(std::move(consume)) {
    if (!threaded) return;
    try {
      thread_ = std::thread([this] { follow(); });
    } catch (const std::system_error&) {
    }
  }
  ~Trailing() { finish(); }
  Trailing(const Trailing&) = delete;
  Trailing& operator=(const Trailing&) = delete;

  // The bytes before `placed` are in the buffer and stay as they are.
  void advance(std::size_t placed) {
    if (!thread_.joinable()) {
      consume_(std::string_view(data_ + consumed_, placed - consumed_));
      consumed_ = placed;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      placed_ = placed;
    }
    more_.notify_one();
  }

  // Returns once every byte placed has been consumed.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    more_.notify_one();
    thread_.join();
  }

 private:
  void follow() {
    std::unique_lock lock(mutex_);
    while (true) {
      more_.wait(lock, [&] { return placed_ > consumed_ || done_; });
      if (placed_ == consumed_) return;
      const std::size_t from = consumed_, to = placed_;
      lock.unlock();
      consume_(std::string_view(data_ + from, to - from));
      lock.lock();
      consumed_ = to;
    }
  }

  const char* data_;
  Consume consume_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::size_t placed_ = 0;
  std::size_t consumed_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// Reads the file into the buffer in 2 MiB pieces, each at its own offset;
// a large file with a few threads at once, each taking the next piece: the
// first touch of fresh memory, which the kernel must clear, costs more than
// copying the bytes in, and is so shared out. Pieces finish out of order;
// `placed` reports each time the prefix of the buffer read without a gap
// grows. A piece that comes back short ends the file: nothing after it
// counts as read, as a reader going front to back would have stopped there.
class PieceRead {
 public:
  PieceRead(int fd, char* data, std::size_t size, std::function<void(std::size_t)> placed)
      : fd_(fd), data_(data), size_(size), pieces_((size + kPiece - 1) / kPiece), end_(size), placed_(std::move(placed)) {
    done_.assign(pieces_, false);
  }

  // 0, or the errno of a failed read. Returns the bytes read.
  std::size_t run(int& failure) {
    constexpr std::size_t kWorthSharing = std::size_t{16} << 20;
    const std::size_t wanted = size_ >= kWorthSharing ? kHelpers : 0;
    std::vector<std::thread> helpers;
    for (std::size_t i = 0; i < wanted && i + 1 < pieces_; ++i) {
      try {
        helpers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    failure = failure_;
    return end_;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{2} << 20;
  static constexpr std::size_t kHelpers = 3;

  void work() {
    while (true) {
      const std::size_t piece = next_++;
      if (piece >= pieces_) return;
      const std::size_t from = piece * kPiece, to = std::min(size_, from + kPiece);
      std::size_t at = from;
      int err = 0;
      while (at < to) {
        {
          std::lock_guard lock(mutex_);
          if (failure_ != 0 || at >= end_) break;  // nothing here can count
        }
        const ssize_t n = ::pread(fd_, data_ + at, to - at, static_cast<off_t>(at));
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
      }
      std::lock_guard lock(mutex_);
      if (err != 0 && failure_ == 0) failure_ = err;
      if (at < to) end_ = std::min(end_, at);
      done_[piece] = true;
      while (gapless_ < pieces_ && done_[gapless_]) ++gapless_;
      const std::size_t prefix = std::min(end_, std::min(size_, gapless_ * kPiece));
      if (prefix > reported_ && failure_ == 0) {
        reported_ = prefix;
        placed_(prefix);
      }
    }
  }

  int fd_;
  char* data_;
  std::size_t size_;
  std::size_t pieces_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::vector<bool> done_;
  std::size_t gapless_ = 0;   // pieces read without a gap before them
  std::size_t end_;           // where the file was found to end
  std::size_t reported_ = 0;
  int failure_ = 0;
  std::function<void(std::size_t)> placed_;
};

}  // namespace

ProtocolResult<OpenedArtifact> open_bundle_artifact(std::string_view path) {
  // The caller names the file, so a symbolic link it names is followed; what
  // is read must still be a regular file.
  const std::string name(path);
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return cannot_read(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_read(path, errno);
  if (S_ISDIR(st.st_mode)) return cannot_read(path, errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return cannot_read(path, "not a regular file");
  return OpenedArtifact{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

struct PendingDigest::State {
  std::shared_ptr<const std::string> keep;  // the bytes, while they are hashed
  Sha256 hash;
  std::unique_ptr<Trailing> trailing;
  std::optional<Sha256Digest> digest;
};

PendingDigest::PendingDigest() : state_(std::make_unique<State>()) {}
PendingDigest::~PendingDigest() = default;
PendingDigest::PendingDigest(PendingDigest&&) noexcept = default;
PendingDigest& PendingDigest::operator=(PendingDigest&&) noexcept = default;

Sha256Digest PendingDigest::wait() {
  if (!state_->digest) {
    if (state_->trailing) state_->trailing->finish();
    state_->digest = state_->hash.finish();
  }
  return *state_->digest;
}

ProtocolResult<ReadArtifact> read_bundle_artifact(const OpenedArtifact& file, std::string_view path,
                                                  std::uint64_t claimed_size) {
  const std::size_t limit = static_cast<std::size_t>(claimed_size) + 1;
  auto bytes = std::make_shared<std::string>();
  ReadArtifact out;
  PendingDigest::State& digest = *out.digest.state_;
  CrcCheckpoints crcs;
  int failure = 0;
  bytes->resize_and_overwrite(limit, [&](char* data, std::size_t size) {
    prefer_huge_pages(data, size);
    // The digest and the member CRCs' checkpoints are computed by threads
    // close behind the reads, each block while it is still in the cache.
    // The checkpoints are done before the bytes are handed on; the digest
    // may still be at work.
    // A small bundle is not worth the threads.
    const bool threaded = size >= (std::size_t{1} << 20);
    digest.trailing =
        std::make_unique<Trailing>(data, threaded, [&digest](std::string_view b) { digest.hash.update(b); });
    Trailing checking(data, threaded, [&](std::string_view b) { crcs.extend(b); });
    auto placed = [&](std::size_t prefix) {
      digest.trailing->advance(prefix);
      checking.advance(prefix);
    };
    const std::size_t used = PieceRead(file.fd.get(), data, size, placed).run(failure);
    checking.finish();
    if (failure != 0) {
      digest.trailing->finish();
      return std::size_t{0};
    }
    return used;
  });
  if (failure != 0) return cannot_read(path, failure);
  // The string's buffer stays where the hashing thread reads it.
  digest.keep = bytes;
  out.bytes = std::move(bytes);
  out.crc_checkpoints = std::move(crcs).take();
  return out;
}

}  // namespace tolo
