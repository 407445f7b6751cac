#include "setup-core/src/apply/lock_holder.hpp"

#include <unistd.h>

#include <cerrno>

#include "storage/fs/sys_result.hpp"

namespace tolo {

Result<void> write_lock_holder(const TargetLock& lock, std::string_view line) {
  int rc = 0;
  do rc = ::ftruncate(lock.fd(), 0);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_errno(ErrorCode::state_unavailable, errno, "cannot annotate {}", lock.path());
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::pwrite(lock.fd(), line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(ErrorCode::state_unavailable, errno, "cannot annotate {}", lock.path());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tolo
