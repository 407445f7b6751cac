#include "storage/atomic/durable_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "storage/atomic/placed_files.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {
namespace {

constexpr unsigned kStartWriteback = SYNC_FILE_RANGE_WRITE;
constexpr unsigned kWaitWriteback = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// 0, or the errno of a call the filesystem does not offer (then the caller
// falls back to fsync), or of a real failure.
int range_sync(int fd, unsigned flags) {
  while (::sync_file_range(fd, 0, 0, flags) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

bool unsupported(int err) { return err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP; }

// A flush made now: the batch's own flushes are never deferred. 0 or the
// errno.
int flush_now(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

SysResult<void> fsync_fd(int fd) {
  if (const int err = flush_now(fd); err != 0) return sys_fail(err);
  return {};
}

thread_local DurableBatch* deferred_batch = nullptr;

constexpr std::size_t kThreadAfter = 16;

// Files waiting for the batch's thread before it is woken.
constexpr std::size_t kWakeAfter = 8;

// Waits for the file's writeback; a write that failed is reported here.
// 0 or the errno.
int settle(int fd) {
  const int err = range_sync(fd, kWaitWriteback);
  if (err == 0 || !unsupported(err)) return err;
  return flush_now(fd);
}

// Starts the file's writeback, or, where the filesystem offers no range
// sync, flushes it whole at once. 0 when the writeback stands started (it
// is to be waited for), -1 when the file is already flushed, or the errno.
int start_writeback(int fd) {
  const int err = range_sync(fd, kStartWriteback);
  if (err == 0) return 0;
  if (!unsupported(err)) return err;
  const int flushed = flush_now(fd);
  return flushed != 0 ? flushed : -1;
}

// Starts the file's writeback and keeps it among `started`, oldest first,
// waiting for the oldest once more than `window` are kept. 0 or the errno.
int start_and_keep(std::deque<UniqueFd>& started, UniqueFd file, std::size_t window) {
  const int err = start_writeback(file.get());
  if (err > 0) return err;
  if (err < 0) return 0;  // flushed whole already
  started.push_back(std::move(file));
  if (started.size() <= window) return 0;
  UniqueFd oldest = std::move(started.front());
  started.pop_front();
  return settle(oldest.get());
}

// Waits for every kept file's writeback, oldest first, up to the first that
// failed; none is kept after. 0 or the errno.
int settle_all(std::deque<UniqueFd>& started) {
  int err = 0;
  for (UniqueFd& file : started)
    if (err == 0) err = settle(file.get());
  started.clear();
  return err;
}

}  // namespace

// The batch's thread: files handed over are started in order, at most
// `window` of them wait for their writeback at a time, and the first
// failure is kept for the caller.
class DurableBatch::Writeback {
 public:
  // `started`: files whose writeback the caller started already.
  Writeback(std::size_t window, std::deque<UniqueFd>& started) : window_(window) {
    thread_ = std::thread([this, taken = std::move(started)]() mutable { run(std::move(taken)); });
  }

  // Files not yet started are closed unsynced, as a batch left unfinished
  // leaves its flushes undone.
  ~Writeback() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // The thread is woken once a few files wait, not for each: a writer
  // handing files over one by one would otherwise pay a wake-up and a
  // sleep per file. drain() takes whatever is left.
  int hand_over(UniqueFd file) {
    std::unique_lock lock(mutex_);
    if (queued_.size() >= window_) work_.notify_one();
    room_.wait(lock, [&] { return queued_.size() < window_ || failure_ != 0; });
    if (failure_ != 0) return failure_;
    queued_.push_back(std::move(file));
    const bool wake = queued_.size() >= std::min(kWakeAfter, window_);
    lock.unlock();
    if (wake) work_.notify_one();
    return 0;
  }

  // Returns once every file handed over has been written back (or one
  // failed): 0 or the first errno met.
  int drain() {
    std::unique_lock lock(mutex_);
    draining_ = true;
    work_.notify_one();
    idle_.wait(lock, [&] { return !draining_; });
    return failure_;
  }

 private:
  void run(std::deque<UniqueFd> started) {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return stopping_ || !queued_.empty() || draining_; });
      if (stopping_) return;
      if (!queued_.empty() && failure_ == 0) {
        UniqueFd file = std::move(queued_.front());
        queued_.pop_front();
        // Writers kept waiting by a full queue go on once half of it is
        // taken, not one file at a time.
        const bool room = queued_.size() == window_ / 2;
        lock.unlock();
        if (room) room_.notify_all();
        const int err = start_and_keep(started, std::move(file), window_);
        lock.lock();
        if (err != 0 && failure_ == 0) {
          failure_ = err;
          room_.notify_all();
        }
        continue;
      }
      // Draining, with nothing queued (or a failure that ends the batch).
      lock.unlock();
      const int err = settle_all(started);
      lock.lock();
      queued_.clear();
      if (err != 0 && failure_ == 0) failure_ = err;
      draining_ = false;
      idle_.notify_all();
    }
  }

  std::size_t window_;
  std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<UniqueFd> queued_;  // handed over, writeback not yet started
  bool stopping_ = false;
  bool draining_ = false;
  int failure_ = 0;
  std::thread thread_;
};

DurableBatch::DurableBatch(UniqueFd anchor, dev_t device, std::size_t window)
    : mutex_(std::make_unique<std::mutex>()),
      anchor_(std::move(anchor)),
      device_(device),
      window_(window == 0 ? 1 : window) {}
DurableBatch::DurableBatch(DurableBatch&&) noexcept = default;
DurableBatch& DurableBatch::operator=(DurableBatch&&) noexcept = default;
DurableBatch::~DurableBatch() = default;

SysResult<void> sync_directory_handle(int dir_fd) {
  UniqueFd self(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return sys_fail(errno);
  return fsync_fd(self.get());
}

SysResult<DurableBatch> DurableBatch::open(int anchor, std::size_t window) {
  UniqueFd readable(::openat(anchor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return sys_fail(errno);
  struct stat st;
  if (::fstat(readable.get(), &st) != 0) return sys_fail(errno);
  return DurableBatch(std::move(readable), st.st_dev, window);
}

SysResult<DurableBatch> DurableBatch::open(std::string_view anchor, std::size_t window) {
  UniqueFd fd(open_held_path(anchor, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  return open(fd.get(), window);
}

SysResult<void> DurableBatch::add_file(UniqueFd file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return sys_fail(errno);
  return add_file(std::move(file), st.st_dev);
}

void DurableBatch::add_directory_on_anchor_filesystem() {
  std::lock_guard lock(*mutex_);
  unsynced_ = true;
}

void DurableBatch::note_placed_files(UniqueFd notes) {
  std::lock_guard lock(*mutex_);
  notes_ = std::move(notes);
}

SysResult<void> DurableBatch::add_written_file(UniqueFd file, const Sha256Digest& written) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return sys_fail(errno);
  if (notes_ && st.st_dev == device_ && S_ISREG(st.st_mode)) {
    std::lock_guard lock(*mutex_);
    append_placed_note(pending_notes_, PlacedFile{st.st_dev, st.st_ino, written});
  }
  return add_file(std::move(file), st.st_dev);
}

SysResult<void> DurableBatch::write_placed_notes() {
  std::lock_guard lock(*mutex_);
  if (pending_notes_.empty()) return {};
  TOLO_TRY_VOID(write_all(notes_.get(), pending_notes_));
  pending_notes_.clear();
  return {};
}

SysResult<void> DurableBatch::add_file(UniqueFd file, dev_t device) {
  std::unique_lock lock(*mutex_);
  if (device != device_) {
    elsewhere_.push_back(std::move(file));
    if (elsewhere_.size() > window_) {
      UniqueFd oldest = std::move(elsewhere_.front());
      elsewhere_.pop_front();
      TOLO_TRY_VOID(fsync_fd(oldest.get()));
    }
    return {};
  }
  unsynced_ = true;
  // A few files start their writeback here; many are worth a thread.
  if (!writeback_ && files_.size() >= kThreadAfter) {
    try {
      writeback_ = std::make_unique<Writeback>(window_, files_);
    } catch (const std::system_error&) {
    }
  }
  if (writeback_) {
    // The thread, once started, stays until the batch goes, and takes
    // files from several writers itself: a writer waiting for room there
    // holds up no other.
    Writeback* writeback = writeback_.get();
    lock.unlock();
    if (const int err = writeback->hand_over(std::move(file)); err != 0) return sys_fail(err);
    return {};
  }

  if (const int err = start_and_keep(files_, std::move(file), window_); err != 0) return sys_fail(err);
  return {};
}

SysResult<void> DurableBatch::add_directory(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return sys_fail(errno);
  return add_directory(dir_fd, st.st_dev);
}

SysResult<void> DurableBatch::add_directory(int dir_fd, dev_t device) {
  std::lock_guard lock(*mutex_);
  if (device == device_) {
    unsynced_ = true;
    return {};
  }
  UniqueFd held(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3));
  if (!held) return sys_fail(errno);
  directories_.push_back(std::move(held));
  if (directories_.size() > window_) {
    UniqueFd oldest = std::move(directories_.front());
    directories_.pop_front();
    TOLO_TRY_VOID(sync_directory_handle(oldest.get()));
  }
  return {};
}

SysResult<void> DurableBatch::sync_filesystem() {
  if (!unsynced_) return {};
  // syncfs writes back what is still dirty, commits the journal and flushes
  // the device; it also reports a write error met on the filesystem since
  // the anchor was opened.
  while (::syncfs(anchor_.get()) != 0)
    if (errno != EINTR) return sys_fail(errno);
  unsynced_ = false;
  return {};
}

SysResult<void> DurableBatch::sync_files() {
  TOLO_TRY_VOID(write_placed_notes());
  std::lock_guard lock(*mutex_);
  if (writeback_)
    if (const int err = writeback_->drain(); err != 0) return sys_fail(err);
  if (const int err = settle_all(files_); err != 0) return sys_fail(err);
  for (UniqueFd& file : elsewhere_) TOLO_TRY_VOID(fsync_fd(file.get()));
  elsewhere_.clear();
  return sync_filesystem();
}

SysResult<void> DurableBatch::sync_directories() {
  std::lock_guard lock(*mutex_);
  for (UniqueFd& directory : directories_) TOLO_TRY_VOID(sync_directory_handle(directory.get()));
  directories_.clear();
  return sync_filesystem();
}

DeferredDurability::DeferredDurability(DurableBatch batch) : batch_(std::move(batch)), outer_(deferred_batch) {
  deferred_batch = &batch_;
}

DeferredDurability::~DeferredDurability() {
  if (open_) deferred_batch = outer_;
}

SysResult<void> DeferredDurability::finish() {
  if (open_) {
    deferred_batch = outer_;
    open_ = false;
  }
  TOLO_TRY_VOID(batch_.sync_files());
  return batch_.sync_directories();
}

DurableBatch* DeferredDurability::current() { return deferred_batch; }

DeferredDurability::Share::Share(DurableBatch* batch) : outer_(deferred_batch) { deferred_batch = batch; }

DeferredDurability::Share::~Share() { deferred_batch = outer_; }

}  // namespace tolo
