#include "storage/lock/target_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <utility>

#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/lock/lock_registry.hpp"

namespace tolo {

TargetLock::TargetLock(std::string path, Identity identity, UniqueFd fd)
    : path_(std::move(path)), identity_(identity), fd_(std::move(fd)) {}

TargetLock::TargetLock(TargetLock&& other) noexcept
    : path_(std::move(other.path_)), identity_(other.identity_), fd_(std::move(other.fd_)) {}

TargetLock& TargetLock::operator=(TargetLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TargetLock::~TargetLock() { release(); }

void TargetLock::release() noexcept {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  unregister_lock_path(path_);
  fd_.reset();
}

namespace {

// Why "target.lock" could not be opened: the source kept with the error,
// and what the message adds after its fixed text (empty: nothing).
struct OpenFailure {
  std::string source;
  std::string shown;
  int err = 0;  // the failed call's, when one failed
};

// A failed call on `path`: named after the lock when it is the lock file
// itself, else with the path it was given.
OpenFailure failed_call(const std::string& path, const std::string& lock_path, int err) {
  if (path == lock_path) return {errno_text(err), fmt::format(": {}", errno_text(err)), err};
  return {errno_text(err), fmt::format("; {}: {}", path, errno_text(err)), err};
}

// What an entry of `mode` that is not a regular file is, for a message.
std::string_view lock_entry_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISBLK(mode) || S_ISCHR(mode)) return "a device file";
  return "a special file";
}

std::expected<std::pair<UniqueFd, Identity>, OpenFailure> open_lock_file_in(int dir_fd, std::string_view directory,
                                                                           const std::string& lock_path);

// Opens "target.lock" of `directory`.
std::expected<std::pair<UniqueFd, Identity>, OpenFailure> open_lock_file(std::string_view directory,
                                                                        const std::string& lock_path) {
  std::optional<std::string> parent = parent_path(directory);
  if (!parent) return std::unexpected(OpenFailure{"control directory has no parent", ""});
  std::optional<std::string_view> name = file_name(directory);
  if (!name) return std::unexpected(OpenFailure{"control directory has no name", ""});

  const std::string parent_text = parent->empty() ? std::string(".") : *parent;
  // Reached without a link, from the held root when there is one.
  auto parent_fd = parent->empty() ? SysResult<UniqueFd>(UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)))
                                   : open_link_free(parent_text, O_PATH | O_DIRECTORY);
  if (parent_fd && !*parent_fd) parent_fd = sys_fail(errno);
  if (!parent_fd) return std::unexpected(failed_call(parent_text, lock_path, parent_fd.error().value()));
  const std::string leaf(*name);
  UniqueFd dir_fd(::openat(parent_fd->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    // A link there is named as one; an O_DIRECTORY open reports ENOTDIR.
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(parent_fd->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      err = ELOOP;
    return std::unexpected(failed_call(std::string(directory), lock_path, err));
  }
  return open_lock_file_in(dir_fd.get(), directory, lock_path);
}

// Opens "target.lock" beneath the directory open at `dir_fd`, which
// `directory` names in messages.
std::expected<std::pair<UniqueFd, Identity>, OpenFailure> open_lock_file_in(int dir_fd, std::string_view directory,
                                                                           const std::string& lock_path) {
  // Non-blocking, so that a FIFO planted in place of the lock cannot stall us.
  const std::string lock_name(kTargetLockName);
  UniqueFd fd(::openat(dir_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(failed_call(lock_path, lock_path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failed_call(lock_path, lock_path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    // Nothing of the provider's stands there: moved out of the way, the
    // next command creates the lock file anew.
    const std::string what =
        S_ISREG(st.st_mode) ? fmt::format("a regular file with {} links", st.st_nlink) : std::string(lock_entry_kind(st.st_mode));
    return std::unexpected(OpenFailure{
        "lock is not a regular file",
        fmt::format("; {} stands there, not a lock file; move it out of {} and run the command again", what,
                    directory)});
  }
  return std::pair{std::move(fd), identity_of(st)};
}

}  // namespace

namespace {

struct TakenLock {
  std::string path;
  Identity identity;
  UniqueFd fd;
};

// Registers, opens by `open` and flocks the lock of `directory`.
template <typename Open>
Result<TakenLock> take_target_lock(std::string_view directory, Open open) {
  std::string lock_path = join_path(directory, kTargetLockName);
  if (!register_lock_path(lock_path))
    return fail(ErrorCode::lock_unavailable, "this process already holds {}", lock_path);

  auto opened = open(lock_path);
  if (!opened) {
    unregister_lock_path(lock_path);
    ProviderError error{ErrorCode::state_unavailable,
                        fmt::format("cannot open lock file {}{}", lock_path, opened.error().shown),
                        std::move(opened.error().source)};
    if (opened.error().err != 0) {
      error.failure = std::error_code(opened.error().err, std::system_category());
      error.failed_call = {opened.error().err, "opened"};
    }
    return std::unexpected(std::move(error));
  }
  auto [fd, identity] = std::move(*opened);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    fd.reset();
    unregister_lock_path(lock_path);
    // Only a lock held elsewhere refuses a lock taken without waiting; any
    // other failure is the system's, and no other process need be there.
    if (err == EWOULDBLOCK) return fail_errno(ErrorCode::lock_unavailable, err, "another process holds {}", lock_path);
    return fail_call(ErrorCode::lock_unavailable, err, "cannot lock {}", lock_path);
  }
  return TakenLock{std::move(lock_path), identity, std::move(fd)};
}

}  // namespace

Result<TargetLock> acquire_target_lock(std::string_view directory) {
  TakenLock taken = TOLO_TRY(take_target_lock(
      directory, [&](const std::string& lock_path) { return open_lock_file(directory, lock_path); }));
  return TargetLock(std::move(taken.path), taken.identity, std::move(taken.fd));
}

Result<TargetLock> acquire_target_lock_at(int directory_fd, std::string_view directory) {
  TakenLock taken = TOLO_TRY(take_target_lock(directory, [&](const std::string& lock_path) {
    return open_lock_file_in(directory_fd, directory, lock_path);
  }));
  return TargetLock(std::move(taken.path), taken.identity, std::move(taken.fd));
}

void release_target_lock(TargetLock lock) { (void)lock; }

void drop_target_lock(TargetLock lock) { (void)lock; }

Result<void> move_target_lock(TargetLock& lock, std::string_view directory) {
  std::string moved = join_path(directory, kTargetLockName);
  if (!register_lock_path(moved)) return fail(ErrorCode::lock_unavailable, "this process already holds {}", moved);
  const std::string previous = std::exchange(lock.path_, std::move(moved));
  if (auto same = verify_target_lock_unchanged(lock); !same) {
    unregister_lock_path(lock.path_);
    lock.path_ = previous;
    return same;
  }
  unregister_lock_path(previous);
  return {};
}

Result<void> verify_target_lock_unchanged(const TargetLock& lock) {
  auto replaced = [](std::string cause) {
    return std::unexpected(
        ProviderError{ErrorCode::state_unavailable, "the prefix writer lock was replaced", std::move(cause)});
  };
  if (!parent_path(lock.path())) return replaced("lock has no parent");
  // The lock's directory resolved as usual, the lock itself never through a
  // link.
  struct stat st {};
  if (::fstatat(AT_FDCWD, lock.path().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return replaced(errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || identity_of(st) != lock.identity())
    return replaced("the held lock entry changed");
  return {};
}

}  // namespace tolo
