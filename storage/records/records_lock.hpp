#pragma once
// An open records store's shared state: its held directory, "records.lock"
// held with flock (exclusive for a writer, shared for readers, never waited
// for), and the identities of every object it has opened, so that a caller
// can prove at any time that the store still consists of those objects.
//
// One RecordsLock is shared by the store's database handle and by every file
// the SQLite file-access layer has open for it; the last holder to let go
// unlocks and closes everything and takes the store out of the process
// registry.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/identity.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/records/poisoning_mutex.hpp"

namespace tolo {

// The database files of a store that the file-access layer has opened or
// found, by name, with the identity each had then.
struct HeldFiles {
  PoisoningMutex mutex;
  std::map<std::string, Identity, std::less<>> files;
};

// What a reader does when the store has no "records.lock". Every writer
// creates it and the program never removes it, so while it stays away no
// writer has the store open: a reader that is allowed to may then read
// without the flock, each re-check proving that it is still absent (a
// writer that comes creates it, and the reader's next step fails). A
// cleanup that deletes empty files then stops nobody. A reader that
// salvages what a store proven damaged still holds, under the target's
// lock, ignores "records.lock" altogether: it neither takes nor looks at
// it, whatever stands there.
enum class AbsentLockFile : std::uint8_t { refused, read_unlocked, ignored };

class RecordsLock {
 public:
  RecordsLock(const RecordsLock&) = delete;
  RecordsLock& operator=(const RecordsLock&) = delete;
  ~RecordsLock();

  const std::string& name() const { return name_; }
  const std::string& token() const { return token_; }
  const Identity& registered_identity() const { return registered_identity_; }
  const Identity& directory_identity() const { return directory_identity_; }
  const Identity& lock_identity() const { return lock_identity_; }
  HeldFiles& held_files() const { return held_files_; }
  int parent_fd() const { return parent_.get(); }
  int held_fd() const { return held_.get(); }
  int lock_fd() const { return lock_.get(); }
  bool writer() const { return writer_; }
  // A reader that found no "records.lock" and holds none (AbsentLockFile).
  bool unlocked() const { return unlocked_; }
  // A salvaging reader, which never looks at "records.lock".
  bool lock_file_ignored() const { return lock_file_ignored_; }

  // Whether the held directory gained an entry that no sync of it has made
  // durable yet: a file the layer created. The layer syncs the directory at
  // the next sync of a file instead of at once, and only then.
  bool directory_unsynced() const { return directory_unsynced_.load(); }
  void set_directory_unsynced(bool unsynced) const { directory_unsynced_.store(unsynced); }

 private:
  friend Result<std::shared_ptr<RecordsLock>> open_records_database(int parent, std::string_view name, UniqueFd held,
                                                                    bool writer, AbsentLockFile absent);
  RecordsLock() = default;

  std::string name_;
  std::string token_;
  Identity registered_identity_;
  Identity directory_identity_;
  Identity lock_identity_;
  mutable HeldFiles held_files_;
  UniqueFd parent_;
  UniqueFd held_;
  UniqueFd lock_;
  bool writer_ = false;
  bool unlocked_ = false;
  bool lock_file_ignored_ = false;
  mutable std::atomic<bool> directory_unsynced_ = false;
};

using RecordsLockRef = std::shared_ptr<RecordsLock>;

// Opens the records store whose held directory `held` is the entry `name`
// of the directory `parent`. The parent is lent (the store keeps its own
// duplicate); `held` is given up: kept on success, closed on failure.
// Refuses a name holding "/", ":" or "\", a directory this process already
// has open ("transaction metadata is already open"), a "records.lock" that
// is not an empty single-link regular file ("transaction metadata or
// directory identity is inconsistent") and a lock another process holds
// ("transaction metadata is held by another process"); a reader never
// creates "records.lock", a writer creates it with mode 0600; a reader
// finding none is refused unless `absent` lets it read unlocked. A failed
// open leaves the process registry as it was.
Result<RecordsLockRef> open_records_database(int parent, std::string_view name, UniqueFd held, bool writer,
                                             AbsentLockFile absent = AbsentLockFile::refused);

// Proves that the held directory is still the entry `name` of the parent
// and that "records.lock" is still the empty file that is locked (for an
// unlocked reader: still absent).
SysResult<void> verify_records_lock(const RecordsLock& lock);

// Proves that the store still consists of the objects it opened: the held
// directory, "records.lock" and every database file the file-access layer
// has met. Holds nothing once it returns.
Result<void> begin_records_session(const RecordsLock& lock);

// Appends {"device":D,"inode":I}, the identity's JSON form in the software
// store and the records of the software installer.
void identity_to_json(const Identity& identity, std::string& out);

}  // namespace tolo
