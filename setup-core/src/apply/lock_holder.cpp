/*
 * Replaces the lock file's content with one line, through the descriptor the lock already holds.
 */
#include "setup-core/src/apply/lock_holder.hpp"

#include <unistd.h>

#include <cerrno>

#include "storage/fs/entry_changes.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

Result<void> write_lock_holder(const TargetLock& lock, std::string_view line) {
  if (int err = truncate_file(lock.fd(), 0); err != 0)
    return fail_call(ErrorCode::state_unavailable, err, "cannot annotate {}", lock.path());
  std::size_t done = 0;
  while (done < line.size()) {
    // A short write resumes where it stopped: if 12 of 30 bytes went out, the next call writes 18
    // at offset 12.
    const ssize_t n = ::pwrite(lock.fd(), line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_call(ErrorCode::state_unavailable, errno, "cannot annotate {}", lock.path());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tolo
