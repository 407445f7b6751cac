/*
 * Opens a records store's directory, takes its flock and later proves that the same objects are
 * still in place. Opening registers the directory in the process, checks and locks "records.lock",
 * moves everything into a RecordsLock, verifies it once and only then publishes its token. The
 * later checks compare fresh lookups by name with the identities stored at the open. Until the
 * RecordsLock exists a guard undoes the registration; afterwards the RecordsLock's destructor
 * does.
 */
#include "storage/records/records_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "storage/fs/descriptor_path.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/records/held_entry.hpp"
#include "storage/records/records_errors.hpp"
#include "storage/records/records_registry.hpp"
#include "storage/records/records_vfs.hpp"

namespace tolo {

namespace {

constexpr const char* kLockName = "records.lock";

// Takes the registration back out unless the open got far enough for the
// RecordsLock itself to do it.
class RegistrationGuard {
 public:
  RegistrationGuard(std::string token, Identity identity) : token_(std::move(token)), identity_(identity) {}
  ~RegistrationGuard() {
    // Runs on each early return between the registration and disarm(), so a failed open does not
    // leave the directory marked as open.
    if (armed_) unregister_held_directory(token_, identity_);
  }
  void disarm() { armed_ = false; }

 private:
  std::string token_;
  Identity identity_;
  bool armed_ = true;
};

}  // namespace

// The explicit unlock frees the flock even if a forked child still has a copy of the descriptor;
// closing alone would not. The registration goes last, so this process cannot open the directory
// again while the old descriptors are still open.
RecordsLock::~RecordsLock() {
  if (lock_) ::flock(lock_.get(), LOCK_UN);
  parent_.reset();
  held_.reset();
  lock_.reset();
  held_files_.files.clear();
  unregister_held_directory(token_, registered_identity_);
}

Result<RecordsLockRef> open_records_database(int parent, std::string_view name, UniqueFd held, bool writer,
                                             AbsentLockFile absent) {
  // The name is later looked up relative to the parent, so a slash in it would lead to something
  // other than a direct entry.
  if (name.find_first_of("/:\\") != std::string_view::npos) return std::unexpected(records_inconsistent_error());
  if (!register_records_vfs()) return std::unexpected(records_inconsistent_error());

  struct stat held_status {};
  if (::fstat(held.get(), &held_status) != 0)
    return std::unexpected(records_call_error(held.get(), "", errno_code(errno)));
  const Identity registered = identity_of(held_status);

  // Comes before any lock work, so a second open in this process is turned away without touching
  // "records.lock".
  std::string token = TOLO_TRY(register_held_directory(registered));
  RegistrationGuard registration(token, registered);

  // The 3 keeps the duplicate clear of the standard streams' descriptors, even when one of those
  // is closed.
  UniqueFd parent_dup(::fcntl(parent, F_DUPFD_CLOEXEC, 3));
  if (!parent_dup) return std::unexpected(records_inconsistent_error(errno_code(errno)));

  const Identity directory = TOLO_TRY(held_directory_identity(held.get()));

  // A writer takes the lock whatever `absent` says.
  const bool ignored = !writer && absent == AbsentLockFile::ignored;
  SysResult<std::optional<struct stat>> found = std::optional<struct stat>();
  if (!ignored) found = stat_held_entry(held.get(), kLockName);
  if (!found) return std::unexpected(records_call_error(held.get(), kLockName, found.error()));

  // A reader that may read unlocked does so only if the lookup found no file. With `refused` and
  // no file, it goes on to the open below, which fails because a reader does not pass O_CREAT.
  const bool unlocked = ignored || (!writer && absent == AbsentLockFile::read_unlocked && !found->has_value());
  UniqueFd lock_fd;
  Identity lock_identity{};
  if (!unlocked) {
    const int flags = writer ? (O_RDWR | O_CREAT) : O_RDONLY;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a reader from hanging if a FIFO
    // stands under this name; the regular-file check below then rejects it.
    lock_fd = UniqueFd(::openat(held.get(), kLockName, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock_fd) return std::unexpected(records_call_error(held.get(), kLockName, errno_code(errno)));

    struct stat lock_status {};
    if (::fstat(lock_fd.get(), &lock_status) != 0)
      return std::unexpected(records_call_error(held.get(), kLockName, errno_code(errno)));
    lock_identity = identity_of(lock_status);
    // If the lookup saw a file, the opened one must be the same, which catches a swap between the
    // two calls. A link count of 2 means that the file has a second name, and it is refused.
    if (!S_ISREG(lock_status.st_mode) || lock_status.st_nlink != 1 || lock_status.st_size != 0 ||
        (found->has_value() && identity_of(**found) != lock_identity))
      return std::unexpected(records_inconsistent_error(lock_file_unfit()));

    if (::flock(lock_fd.get(), (writer ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      // Saved at once, since the calls that build the error may change errno.
      const int err = errno;
      if (err == EWOULDBLOCK) return std::unexpected(records_lock_busy_error(errno_code(err)));
      return std::unexpected(records_lock_failed_error(
          join_path(descriptor_path(held.get()).value_or("the store directory"), kLockName), errno_code(err)));
    }
  }

  // The constructor is private, so std::make_shared cannot be used here.
  RecordsLockRef lock(new RecordsLock());
  lock->name_ = std::string(name);
  lock->token_ = token;
  lock->registered_identity_ = registered;
  lock->directory_identity_ = directory;
  lock->lock_identity_ = lock_identity;
  lock->parent_ = std::move(parent_dup);
  lock->held_ = std::move(held);
  lock->lock_ = std::move(lock_fd);
  lock->writer_ = writer;
  lock->unlocked_ = unlocked;
  lock->lock_file_ignored_ = ignored;
  // From here on the RecordsLock takes the registration out when it is destroyed, also on the
  // failures below. A guard left armed would do it a second time.
  registration.disarm();

  // The entries may have been replaced between the lookups and the flock, so they are checked
  // again now that the lock is held.
  if (auto verified = verify_records_lock(*lock); !verified)
    return std::unexpected(records_inconsistent_error(verified.error()));
  // Done for a writer because it may just have created "records.lock", and the new entry lasts
  // through a crash only once its directory is synced.
  if (writer) TOLO_TRY_VOID(sync_held_directory(lock->held_fd()));
  TOLO_TRY_VOID(publish_records_token(lock->token(), lock));
  return lock;
}

SysResult<void> verify_records_lock(const RecordsLock& lock) {
  // Looked up rather than opened: this runs before every page SQLite reads
  // or writes. The name must lead, without a link, to the directory held.
  struct stat directory_status {};
  if (::fstatat(lock.parent_fd(), lock.name().c_str(), &directory_status, AT_SYMLINK_NOFOLLOW) != 0)
    return sys_fail(errno);
  if (!S_ISDIR(directory_status.st_mode)) return sys_fail(ENOTDIR);
  if (identity_of(directory_status) != lock.directory_identity()) return std::unexpected(held_object_changed());
  // The directory has been checked by now; a salvaging reader needs no more.
  if (lock.lock_file_ignored()) return {};

  auto entry = stat_held_entry(lock.held_fd(), kLockName);
  if (!entry) return std::unexpected(entry.error());
  // A lock file that appears under an unlocked reader is a writer's.
  if (lock.unlocked()) {
    if (entry->has_value()) return std::unexpected(held_object_changed());
    return {};
  }
  if (!entry->has_value()) return std::unexpected(held_object_changed());
  const struct stat& on_disk = **entry;
  // The entry is the file the lock descriptor holds (an inode cannot be
  // reused while a descriptor keeps it), so its status is the descriptor's.
  if (identity_of(on_disk) != lock.lock_identity() || !S_ISREG(on_disk.st_mode) || on_disk.st_nlink != 1 ||
      on_disk.st_size != 0)
    return std::unexpected(held_object_changed());
  return {};
}

Result<void> begin_records_session(const RecordsLock& lock) {
  // A look that failed names its path and error; what it found does not.
  if (auto verified = verify_records_lock(lock); !verified)
    return std::unexpected(records_call_error(lock.parent_fd(), lock.name(), verified.error()));
  HeldFiles& held = lock.held_files();
  // No guard means that an earlier holder left by an exception and the list may be half-updated,
  // so the session is refused. Otherwise the mutex stays held until the return, and the map cannot
  // change during the loop.
  auto guard = held.mutex.lock();
  if (!guard) return std::unexpected(records_inconsistent_error());
  for (const auto& [name, identity] : held.files) {
    auto entry = stat_held_entry(lock.held_fd(), name.c_str());
    if (!entry) return std::unexpected(records_call_error(lock.held_fd(), name, entry.error()));
    // A file that was deleted, or replaced by one with another inode, fails here. Unlike a failed
    // lookup, this is a finding about the store, so no call or path is named.
    if (!entry->has_value() || identity_of(**entry) != identity) return std::unexpected(records_inconsistent_error());
  }
  return {};
}

// Both values are numbers, so nothing needs escaping: device 16 and inode 42 append
// {"device":16,"inode":42}. Text already in `out` stays.
void identity_to_json(const Identity& identity, std::string& out) {
  out += "{\"device\":";
  out += std::to_string(identity.device);
  out += ",\"inode\":";
  out += std::to_string(identity.inode);
  out += '}';
}

}  // namespace tolo
