#pragma once
// The writer lock of a control directory (or a prefix's software
// directory): an exclusive flock on "target.lock" inside it, taken without
// ever waiting and held for as long as one command changes the directory.

#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

inline constexpr std::string_view kTargetLockName = "target.lock";

// A held writer lock. Released exactly once when its owner drops it, on
// every path; the operating system also drops the flock if the process
// dies, so no clean-up is ever needed. The lock file itself stays.
class TargetLock {
 public:
  TargetLock(TargetLock&& other) noexcept;
  TargetLock& operator=(TargetLock&& other) noexcept;
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  ~TargetLock();

  // The lock file's path: the locked directory joined with "target.lock".
  const std::string& path() const { return path_; }
  // Device and inode of the lock file as it was opened.
  Identity identity() const { return identity_; }
  // The open lock file (read-write); the holder may truncate and write it.
  int fd() const { return fd_.get(); }

 private:
  friend Result<TargetLock> acquire_target_lock(std::string_view directory);
  friend Result<TargetLock> acquire_target_lock_at(int directory_fd, std::string_view directory);
  friend Result<void> move_target_lock(TargetLock& lock, std::string_view directory);
  TargetLock(std::string path, Identity identity, UniqueFd fd);
  void release() noexcept;

  std::string path_;
  Identity identity_;
  UniqueFd fd_;
};

// Takes the lock of `directory`, which must exist (it is not created).
// "target.lock" is opened beneath it without following a link, created with
// 0666 before the umask when absent, and must be a regular file with one
// link. Fails at once, never waiting:
//   lock_unavailable "this process already holds {lock}" (nothing touched),
//   lock_unavailable "another process holds {lock}" (flock found it held),
//   lock_unavailable "cannot lock {lock}: {system error}" (flock failed
//     otherwise),
//   state_unavailable "cannot open lock file {lock}", followed by
//     ": {system error}" when a call on the lock file failed, by
//     "; {directory}: {system error}" when one on its directory did, or by
//     "; {what} stands there, not a lock file; move it out of {directory}
//     and run the command again" when something opened there is no
//     regular file with one link ("a FIFO", "a regular file with 2 links").
// A failed acquisition holds nothing and leaves the registry as it was.
Result<TargetLock> acquire_target_lock(std::string_view directory);

// The same lock taken beneath the directory the caller holds open at
// `directory_fd`, which `directory` names (the lock's path, messages): the
// directory is never reached by its path again, so one renamed away and
// replaced after it was opened is not what gets locked.
Result<TargetLock> acquire_target_lock_at(int directory_fd, std::string_view directory);

// Unlocks, unregisters and closes; never fails. Dropping the lock does the
// same; the two names serve readability at the call sites.
void release_target_lock(TargetLock lock);
void drop_target_lock(TargetLock lock);

// After the locked directory was renamed to `directory`, names the held lock
// by its new path, without ever letting go of the flock: the new path's
// "target.lock" must be the held file (else state_unavailable "the prefix
// writer lock was replaced") and not already held by this process (else
// lock_unavailable "this process already holds {lock}"). A refusal leaves
// the lock as it was.
Result<void> move_target_lock(TargetLock& lock, std::string_view directory);

// Proves that the directory's "target.lock" is still the held file: a
// regular file with one link and the held device and inode. Otherwise
// state_unavailable "the prefix writer lock was replaced" (whatever the
// directory guards).
Result<void> verify_target_lock_unchanged(const TargetLock& lock);

}  // namespace tolo
