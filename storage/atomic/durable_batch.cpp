#include "storage/atomic/durable_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "storage/atomic/fsync.hpp"

namespace tolo {
namespace {

SysResult<void> fsync_file(UniqueFd file) {
  if (const int err = fsync_retrying(file.get()); err != 0) return sys_fail(err);
  return {};
}

}  // namespace

SysResult<void> sync_directory_handle(int dir_fd) {
  UniqueFd self(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return sys_fail(errno);
  if (const int err = fsync_retrying(self.get()); err != 0) return sys_fail(err);
  return {};
}

SysResult<void> DurableBatch::add_file(UniqueFd file) {
  // Only a hint to start writing now: whether it worked, the fsync of the
  // second pass is what makes the file durable and reports a failure.
  ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  files_.push_back(std::move(file));
  if (files_.size() > window_) {
    UniqueFd oldest = std::move(files_.front());
    files_.pop_front();
    TOLO_TRY_VOID(fsync_file(std::move(oldest)));
  }
  return {};
}

SysResult<void> DurableBatch::add_directory(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return sys_fail(errno);
  const Identity identity = identity_of(st);
  // Entries arrive grouped by directory, so a repeat is found near the back.
  if (std::any_of(directories_.rbegin(), directories_.rend(),
                  [&](const auto& held) { return held.first == identity; }))
    return {};
  UniqueFd held(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3));
  if (!held) return sys_fail(errno);
  directories_.emplace_back(identity, std::move(held));
  if (directories_.size() > window_) {
    auto oldest = std::move(directories_.front());
    directories_.pop_front();
    TOLO_TRY_VOID(sync_directory_handle(oldest.second.get()));
  }
  return {};
}

SysResult<void> DurableBatch::sync_files() {
  while (!files_.empty()) {
    UniqueFd oldest = std::move(files_.front());
    files_.pop_front();
    TOLO_TRY_VOID(fsync_file(std::move(oldest)));
  }
  return {};
}

SysResult<void> DurableBatch::sync_directories() {
  while (!directories_.empty()) {
    auto oldest = std::move(directories_.front());
    directories_.pop_front();
    TOLO_TRY_VOID(sync_directory_handle(oldest.second.get()));
  }
  return {};
}

}  // namespace tolo
