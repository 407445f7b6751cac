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
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>


namespace tolo {
namespace {

std::unexpected<ProtocolError> cannot_read(std::string_view path, std::string_view why) {
  return refuse(ReasonCode::digest_mismatch, "cannot read the bundle at {}: {}", path, why);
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

// Hashes the bytes a reader places in one buffer, on a thread of its own
// that follows the reader, so that reading and hashing overlap; in order,
// so the digest is that of the bytes as read. Without a thread the bytes
// are hashed as they are placed.
class TrailingHash {
 public:
  explicit TrailingHash(const char* data) : data_(data) {
    try {
      thread_ = std::thread([this] { follow(); });
    } catch (const std::system_error&) {
    }
  }
  ~TrailingHash() { stop(); }
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;

  // The bytes before `placed` are in the buffer and stay as they are.
  void advance(std::size_t placed) {
    if (!thread_.joinable()) {
      hash_.update(data_ + hashed_, placed - hashed_);
      hashed_ = placed;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      placed_ = placed;
    }
    more_.notify_one();
  }

  // Once every byte has been placed.
  Sha256Digest finish() {
    stop();
    return hash_.finish();
  }

 private:
  void follow() {
    std::unique_lock lock(mutex_);
    while (true) {
      more_.wait(lock, [&] { return placed_ > hashed_ || done_; });
      if (placed_ == hashed_) return;
      const std::size_t from = hashed_, to = placed_;
      lock.unlock();
      hash_.update(data_ + from, to - from);
      lock.lock();
      hashed_ = to;
    }
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    more_.notify_one();
    thread_.join();
  }

  const char* data_;
  Sha256 hash_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::size_t placed_ = 0;
  std::size_t hashed_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// Faults in the fresh memory about to be filled, on a few threads ahead of
// the reads, 2 MiB at a time: clearing fresh pages is the kernel's work at
// each first touch, and for tens of megabytes it costs more than reading
// them, so it is shared out instead of falling on the reader alone.
// Populating writes nothing into the memory, so it may run beside the
// reads, on pages already filled too; where the system does not offer it,
// the reads fault the pages in as ever.
class Prefault {
 public:
  Prefault(char* data, std::size_t size) : data_(data), size_(size) {
    constexpr std::size_t kWorthSharing = std::size_t{16} << 20;
    if (size < kWorthSharing) return;
    for (int i = 0; i < 3; ++i) {
      try {
        helpers_.emplace_back([this] { populate(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~Prefault() {
    stop_ = true;
    for (std::thread& helper : helpers_) helper.join();
  }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

 private:
  static constexpr std::size_t kStep = std::size_t{2} << 20;

  void populate() {
    const auto start = reinterpret_cast<std::uintptr_t>(data_);
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    while (!stop_) {
      const std::size_t step = next_++;
      if (step * kStep >= size_) return;
      // Whole pages inside the buffer only.
      const std::uintptr_t begin = (start + step * kStep + page - 1) & ~(page - 1);
      const std::uintptr_t end = (start + std::min(size_, (step + 1) * kStep)) & ~(page - 1);
      if (end > begin && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0) return;
    }
  }

  char* data_;
  std::size_t size_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> helpers_;
};

}  // namespace

ProtocolResult<OpenedArtifact> open_bundle_artifact(std::string_view path) {
  // The caller names the file, so a symbolic link it names is followed; what
  // is read must still be a regular file.
  const std::string name(path);
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return cannot_read(path, errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_read(path, errno_text(errno));
  if (S_ISDIR(st.st_mode)) return cannot_read(path, errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return cannot_read(path, "not a regular file");
  return OpenedArtifact{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

ProtocolResult<ReadArtifact> read_bundle_artifact(const OpenedArtifact& file, std::string_view path,
                                                  std::uint64_t claimed_size) {
  const std::size_t limit = static_cast<std::size_t>(claimed_size) + 1;
  ReadArtifact out;
  int failure = 0;
  out.bytes.resize_and_overwrite(limit, [&](char* data, std::size_t size) {
    prefer_huge_pages(data, size);
    Prefault prefault(data, size);
    // Each block is hashed while it is still in the cache, by a thread
    // close behind the reads; it is done before the memory is handed on.
    TrailingHash hash(data);
    std::size_t used = 0;
    while (used < size) {
      const ssize_t n = ::read(file.fd.get(), data + used, std::min<std::size_t>(size - used, 1 << 20));
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        return std::size_t{0};
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      hash.advance(used);
    }
    out.digest = hash.finish();
    return used;
  });
  if (failure != 0) return cannot_read(path, errno_text(failure));
  return out;
}

}  // namespace tolo
