#include "storage/atomic/durable_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// A flush made now: the batch's own flushes are never deferred.
SysResult<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return sys_fail(errno);
  return {};
}

thread_local DurableBatch* deferred_batch = nullptr;

}  // namespace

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
  UniqueFd fd(::open(std::string(anchor).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  return open(fd.get(), window);
}

SysResult<void> DurableBatch::add_file(UniqueFd file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return sys_fail(errno);
  return add_file(std::move(file), st.st_dev);
}

SysResult<void> DurableBatch::add_file(UniqueFd file, dev_t device) {
  if (device != device_ || unsupported(range_sync(file.get(), kStartWriteback))) {
    elsewhere_.push_back(std::move(file));
    if (elsewhere_.size() > window_) {
      UniqueFd oldest = std::move(elsewhere_.front());
      elsewhere_.pop_front();
      TOLO_TRY_VOID(fsync_fd(oldest.get()));
    }
    return {};
  }
  unsynced_ = true;
  files_.push_back(std::move(file));
  if (files_.size() > window_) {
    UniqueFd oldest = std::move(files_.front());
    files_.pop_front();
    TOLO_TRY_VOID(settle(std::move(oldest)));
  }
  return {};
}

// Waits for the file's writeback; a write that failed is reported here.
SysResult<void> DurableBatch::settle(UniqueFd file) {
  const int err = range_sync(file.get(), kWaitWriteback);
  if (err == 0) return {};
  if (!unsupported(err)) return sys_fail(err);
  return fsync_fd(file.get());
}

SysResult<void> DurableBatch::add_directory(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return sys_fail(errno);
  return add_directory(dir_fd, st.st_dev);
}

SysResult<void> DurableBatch::add_directory(int dir_fd, dev_t device) {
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
  while (!files_.empty()) {
    UniqueFd oldest = std::move(files_.front());
    files_.pop_front();
    TOLO_TRY_VOID(settle(std::move(oldest)));
  }
  for (UniqueFd& file : elsewhere_) TOLO_TRY_VOID(fsync_fd(file.get()));
  elsewhere_.clear();
  return sync_filesystem();
}

SysResult<void> DurableBatch::sync_directories() {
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

}  // namespace tolo
