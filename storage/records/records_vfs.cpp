#include "storage/records/records_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "storage/atomic/fsync.hpp"
#include "storage/fs/descriptor_path.hpp"
#include "storage/records/held_entry.hpp"
#include "storage/records/records_errors.hpp"
#include "storage/records/records_registry.hpp"

namespace tolo {

namespace {

constexpr std::array<std::string_view, 4> kAdmittedNames = {
    "records.sqlite3", "records.sqlite3-journal", "records.sqlite3-wal", "records.sqlite3-shm"};
constexpr std::array<unsigned char, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr sqlite3_int64 kFileCap = static_cast<sqlite3_int64>(kHeldEntryMaxBytes);

// The file object SQLite allocates for the layer; everything after `base`
// is constructed in place when an open succeeds and destroyed by xClose.
struct RecordsFile {
  sqlite3_file base;
  std::string name;
  RecordsLockRef store;
  UniqueFd fd;
  Identity identity;
  bool read_only = false;
  // The lock level SQLite last asked for; the layer takes no byte-range
  // locks, so it is only remembered.
  int lock_level = SQLITE_LOCK_NONE;
};

sqlite3_vfs* default_vfs = nullptr;

// The system error of the call into the layer under way, and of the last
// one that failed (see last_records_system_failure).
thread_local RecordsSystemFailure current_failure;
thread_local RecordsSystemFailure last_failure;
thread_local std::uint64_t failure_count = 0;

// Notes the system error a call into the layer fails with, in the held
// directory of `store`; gives `code`.
int system_failure(const RecordsLock& store, int err, int code) {
  current_failure = RecordsSystemFailure{err, descriptor_path(store.held_fd()).value_or("")};
  return code;
}

// A failure of the layer's own checks (a look at a held file, a sync of the
// held directory): a system error is noted like any other; the layer's own
// refusal (a file or lock file that changed) carries none.
int held_failure(const RecordsLock& store, const std::error_code& error) {
  if (error.category() != std::system_category()) return SQLITE_IOERR;
  return system_failure(store, error.value(), SQLITE_IOERR);
}

// SQLite calls the layer from C: nothing may unwind through it.
template <class F>
int guarded(int on_exception, F&& body) noexcept {
  try {
    current_failure = RecordsSystemFailure{};
    const int rc = body();
    // A short read is how a read past the end of a file answers, not a
    // failure: SQLite's undo of a failed write makes such reads, and the
    // write's own system error must outlive them. Nor is a reader's refusal
    // of a write lock, which SQLite asks for and passes over as it looks
    // whether a journal beside an empty database can go: it changed nothing.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ && rc != SQLITE_READONLY) {
      last_failure = std::move(current_failure);
      ++failure_count;
    }
    return rc;
  } catch (...) {
    last_failure = RecordsSystemFailure{};
    ++failure_count;
    return on_exception;
  }
}

RecordsFile& records_file(sqlite3_file* file) { return *reinterpret_cast<RecordsFile*>(file); }

// The file's status by name, which must be the open file itself. The
// descriptor's inode cannot change and cannot be reused while it is open, so
// a name with the descriptor's identity is that very file: its type, links
// and size need no second look through the descriptor.
SysResult<struct stat> recheck_open_file(const RecordsFile& handle) {
  auto entry = recheck_held_file(*handle.store, handle.name);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->has_value()) return std::unexpected(held_object_changed());
  const struct stat& st = **entry;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > kFileCap || identity_of(st) != handle.identity)
    return std::unexpected(held_object_changed());
  return st;
}

// ---- file methods ----

int vfs_close(sqlite3_file* file) {
  RecordsFile& handle = records_file(file);
  handle.~RecordsFile();
  file->pMethods = nullptr;
  return SQLITE_OK;
}

int vfs_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return guarded(SQLITE_IOERR_READ, [&] {
    if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
    RecordsFile& handle = records_file(file);
    if (auto rechecked = recheck_open_file(handle); !rechecked) return held_failure(*handle.store, rechecked.error());
    std::memset(buffer, 0, static_cast<std::size_t>(amount));
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(amount)) {
      ssize_t n = ::pread(handle.fd.get(), out + done, static_cast<std::size_t>(amount) - done,
                          static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_failure(*handle.store, errno, SQLITE_IOERR);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done < static_cast<std::size_t>(amount)) {
      std::memset(out + done, 0, static_cast<std::size_t>(amount) - done);
      return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
  });
}

int vfs_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  return guarded(SQLITE_IOERR_WRITE, [&] {
    if (amount < 0 || offset < 0) return SQLITE_IOERR_WRITE;
    RecordsFile& handle = records_file(file);
    if (auto rechecked = recheck_open_file(handle); !rechecked) return held_failure(*handle.store, rechecked.error());
    if (offset + amount > kFileCap || handle.read_only) return SQLITE_IOERR;
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(amount)) {
      ssize_t n = ::pwrite(handle.fd.get(), in + done, static_cast<std::size_t>(amount) - done,
                           static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_failure(*handle.store, errno, SQLITE_IOERR);
      }
      if (n == 0) return SQLITE_IOERR;
      done += static_cast<std::size_t>(n);
    }
    return SQLITE_OK;
  });
}

int vfs_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return guarded(SQLITE_IOERR_TRUNCATE, [&] {
    if (size < 0) return SQLITE_IOERR_TRUNCATE;
    RecordsFile& handle = records_file(file);
    if (auto rechecked = recheck_open_file(handle); !rechecked) return held_failure(*handle.store, rechecked.error());
    if (size > kFileCap || handle.read_only) return SQLITE_IOERR;
    int rc;
    do {
      rc = ::ftruncate(handle.fd.get(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? SQLITE_OK : system_failure(*handle.store, errno, SQLITE_IOERR);
  });
}

int vfs_sync(sqlite3_file* file, int) {
  return guarded(SQLITE_IOERR, [&] {
    RecordsFile& handle = records_file(file);
    if (auto rechecked = recheck_open_file(handle); !rechecked) return held_failure(*handle.store, rechecked.error());
    if (handle.read_only) return SQLITE_READONLY;
    int rc;
    do {
      rc = ::fsync(handle.fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return system_failure(*handle.store, errno, SQLITE_IOERR);
    // A file created since the directory's last sync is durable only once its
    // entry is: SQLite syncs a new journal before it writes a page of the
    // database, and a new database before its first commit ends. A directory
    // that gained nothing since its last sync needs no second one.
    if (handle.store->directory_unsynced()) {
      if (auto synced = sync_records_directory(*handle.store); !synced)
        return held_failure(*handle.store, synced.error());
      handle.store->set_directory_unsynced(false);
    }
    return SQLITE_OK;
  });
}

int vfs_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return guarded(SQLITE_IOERR, [&] {
    const RecordsFile& handle = records_file(file);
    auto st = recheck_open_file(handle);
    if (!st) return held_failure(*handle.store, st.error());
    if (st->st_size < 0) return SQLITE_IOERR_FSTAT;
    *size = static_cast<sqlite3_int64>(st->st_size);
    return SQLITE_OK;
  });
}

int vfs_lock(sqlite3_file* file, int level) {
  return guarded(SQLITE_IOERR, [&] {
    RecordsFile& handle = records_file(file);
    if (auto rechecked = recheck_open_file(handle); !rechecked) return held_failure(*handle.store, rechecked.error());
    if (handle.read_only && level != SQLITE_LOCK_SHARED) return SQLITE_READONLY;
    handle.lock_level = std::max(handle.lock_level, level);
    return SQLITE_OK;
  });
}

int vfs_unlock(sqlite3_file* file, int level) {
  return guarded(SQLITE_IOERR, [&] {
    RecordsFile& handle = records_file(file);
    // SQLite lets go of a lock it no longer holds as it closes the file:
    // that ends nothing, so there is nothing to look at.
    if (handle.lock_level <= level) return SQLITE_OK;
    handle.lock_level = level;
    auto rechecked = recheck_open_file(handle);
    return rechecked ? SQLITE_OK : held_failure(*handle.store, rechecked.error());
  });
}

int vfs_check_reserved_lock(sqlite3_file* file, int* reserved) {
  return guarded(SQLITE_IOERR, [&] {
    const RecordsFile& handle = records_file(file);
    if (auto rechecked = recheck_open_file(handle); !rechecked) return held_failure(*handle.store, rechecked.error());
    *reserved = 0;
    return SQLITE_OK;
  });
}

int vfs_file_control(sqlite3_file*, int operation, void* argument) {
  if (operation == SQLITE_FCNTL_PRAGMA) {
    auto** words = static_cast<char**>(argument);
    if (words == nullptr || words[1] == nullptr) return SQLITE_INTERNAL;
  }
  return SQLITE_NOTFOUND;
}

int vfs_sector_size(sqlite3_file*) { return 4096; }
int vfs_device_characteristics(sqlite3_file*) { return 0; }

int vfs_shm_map(sqlite3_file*, int region, int size, int, void volatile** out) {
  if (out != nullptr) *out = nullptr;
  if (region < 0 || size < 0) return SQLITE_IOERR;
  return SQLITE_READONLY_CANTINIT;
}
int vfs_shm_lock(sqlite3_file*, int, int, int) { return SQLITE_IOERR; }
void vfs_shm_barrier(sqlite3_file*) {}
int vfs_shm_unmap(sqlite3_file*, int) { return SQLITE_IOERR; }

int vfs_fetch(sqlite3_file*, sqlite3_int64, int amount, void** out) {
  *out = nullptr;
  return amount < 0 ? SQLITE_IOERR : SQLITE_OK;
}
int vfs_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kFileMethods = {
    3,
    vfs_close,
    vfs_read,
    vfs_write,
    vfs_truncate,
    vfs_sync,
    vfs_file_size,
    vfs_lock,
    vfs_unlock,
    vfs_check_reserved_lock,
    vfs_file_control,
    vfs_sector_size,
    vfs_device_characteristics,
    vfs_shm_map,
    vfs_shm_lock,
    vfs_shm_barrier,
    vfs_shm_unmap,
    vfs_fetch,
    vfs_unfetch,
};

// ---- VFS methods ----

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  if (name == nullptr) return SQLITE_CANTOPEN;
  return guarded(SQLITE_IOERR, [&] {
    auto resolved = resolve_vfs_path(name);
    if (!resolved) return SQLITE_IOERR;
    RecordsLock& store = *resolved->store;

    int kind = 0;
    for (int candidate : {SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_MAIN_JOURNAL, SQLITE_OPEN_TEMP_DB, SQLITE_OPEN_TEMP_JOURNAL,
                          SQLITE_OPEN_TRANSIENT_DB, SQLITE_OPEN_SUBJOURNAL, SQLITE_OPEN_SUPER_JOURNAL, SQLITE_OPEN_WAL}) {
      if (flags & candidate) {
        kind = candidate;
        break;
      }
    }
    const bool admitted = (resolved->file == kRecordsDatabaseName && kind == SQLITE_OPEN_MAIN_DB) ||
                          (resolved->file == kRecordsJournalName && kind == SQLITE_OPEN_MAIN_JOURNAL);
    const bool read_write = (flags & SQLITE_OPEN_READWRITE) != 0;
    if (!admitted || (flags & SQLITE_OPEN_DELETEONCLOSE) || (read_write && !store.writer())) return SQLITE_CANTOPEN;

    auto found = recheck_held_file(store, resolved->file);
    if (!found) return held_failure(store, found.error());
    const bool existed = found->has_value();

    int open_flags = O_RDONLY;
    bool read_only = true;
    if (flags & SQLITE_OPEN_READONLY) {
      open_flags = O_RDONLY;
    } else if (read_write) {
      read_only = false;
      if ((flags & SQLITE_OPEN_CREATE) && ((flags & SQLITE_OPEN_EXCLUSIVE) || !existed))
        open_flags = O_RDWR | O_CREAT | O_EXCL;
      else
        open_flags = O_RDWR;
    }
    UniqueFd fd(::openat(store.held_fd(), resolved->file.c_str(), open_flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!fd) return system_failure(store, errno, SQLITE_IOERR);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return system_failure(store, errno, SQLITE_IOERR);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > kFileCap ||
        (existed && identity_of(st) != identity_of(**found)))
      return SQLITE_IOERR;

    auto* handle = new (file) RecordsFile{};
    handle->name = resolved->file;
    handle->store = std::move(resolved->store);
    handle->fd = std::move(fd);
    handle->identity = identity_of(st);
    handle->read_only = read_only;
    file->pMethods = nullptr;

    // A new file's entry is made durable by the directory sync that follows
    // the file's own first sync (vfs_sync), before anything relies on it.
    auto rechecked = recheck_open_file(*handle);
    if (rechecked && !existed) handle->store->set_directory_unsynced(true);
    if (!rechecked) {
      const int failed = held_failure(*handle->store, rechecked.error());
      handle->~RecordsFile();
      file->pMethods = nullptr;
      return failed;
    }
    file->pMethods = &kFileMethods;
    if (out_flags != nullptr) *out_flags = flags | (read_only ? SQLITE_OPEN_READONLY : 0);
    return SQLITE_OK;
  });
}

int vfs_delete(sqlite3_vfs*, const char* name, int) {
  if (name == nullptr) return SQLITE_INTERNAL;
  return guarded(SQLITE_IOERR, [&] {
    auto resolved = resolve_vfs_path(name);
    if (!resolved) return SQLITE_IOERR;
    RecordsLock& store = *resolved->store;
    if (!store.writer() || resolved->file != kRecordsJournalName) return SQLITE_IOERR_DELETE;
    auto found = recheck_held_file(store, resolved->file);
    if (!found) return held_failure(store, found.error());
    if (!found->has_value()) return SQLITE_OK;
    if (::unlinkat(store.held_fd(), resolved->file.c_str(), 0) != 0) return system_failure(store, errno, SQLITE_IOERR);
    {
      HeldFiles& held = store.held_files();
      auto guard = held.mutex.lock();
      if (!guard) return SQLITE_IOERR;
      held.files.erase(resolved->file);
    }
    if (auto synced = sync_records_directory(store); !synced) return held_failure(store, synced.error());
    store.set_directory_unsynced(false);
    return SQLITE_OK;
  });
}

int vfs_access(sqlite3_vfs*, const char* name, int, int* result) {
  if (name == nullptr) return SQLITE_INTERNAL;
  return guarded(SQLITE_IOERR, [&] {
    auto resolved = resolve_vfs_path(name);
    if (!resolved) return SQLITE_IOERR;
    auto found = recheck_held_file(*resolved->store, resolved->file);
    if (!found) return held_failure(*resolved->store, found.error());
    if (result == nullptr) return SQLITE_IOERR_ACCESS;
    if (!found->has_value()) {
      *result = 0;
      return SQLITE_OK;
    }
    if (resolved->file != kRecordsDatabaseName && resolved->file != kRecordsJournalName) return SQLITE_IOERR;
    *result = 1;
    return SQLITE_OK;
  });
}

int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (name == nullptr) return SQLITE_INTERNAL;
  return guarded(SQLITE_IOERR, [&] {
    if (!resolve_vfs_path(name)) return SQLITE_IOERR;
    if (size < 0) return SQLITE_INTERNAL;
    if (size == 0) return SQLITE_OK;
    const std::size_t keep = std::min(std::strlen(name), static_cast<std::size_t>(size) - 1);
    std::memmove(out, name, keep);
    out[keep] = '\0';
    return SQLITE_OK;
  });
}

// Loading, randomness, sleep and time are the default VFS's business.
void* vfs_dl_open(sqlite3_vfs*, const char* path) { return default_vfs->xDlOpen(default_vfs, path); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { default_vfs->xDlError(default_vfs, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return default_vfs->xDlSym(default_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { default_vfs->xDlClose(default_vfs, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return default_vfs->xRandomness(default_vfs, size, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return default_vfs->xSleep(default_vfs, micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return default_vfs->xCurrentTime(default_vfs, out); }
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  if (default_vfs->iVersion >= 2 && default_vfs->xCurrentTimeInt64 != nullptr)
    return default_vfs->xCurrentTimeInt64(default_vfs, out);
  double days = 0;
  const int rc = default_vfs->xCurrentTime(default_vfs, &days);
  *out = static_cast<sqlite3_int64>(days * 86'400'000.0);
  return rc;
}

sqlite3_vfs records_vfs = {
    3,                       // iVersion
    sizeof(RecordsFile),     // szOsFile
    512,                     // mxPathname
    nullptr,                 // pNext
    kRecordsVfsName,         // zName
    nullptr,                 // pAppData
    vfs_open,
    vfs_delete,
    vfs_access,
    vfs_full_pathname,
    vfs_dl_open,
    vfs_dl_error,
    vfs_dl_sym,
    vfs_dl_close,
    vfs_randomness,
    vfs_sleep,
    vfs_current_time,
    nullptr,  // xGetLastError
    vfs_current_time_int64,
    nullptr,  // xSetSystemCall
    nullptr,  // xGetSystemCall
    nullptr,  // xNextSystemCall
};

}  // namespace

bool register_records_vfs() {
  static const bool registered = [] {
    default_vfs = sqlite3_vfs_find(nullptr);
    if (default_vfs == nullptr) return false;
    return sqlite3_vfs_register(&records_vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

SysResult<ResolvedRecordsPath> resolve_vfs_path(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::unexpected(held_object_changed());
  const std::string_view token = name.substr(0, slash);
  const std::string_view file = name.substr(slash + 1);
  bool admitted = false;
  for (std::string_view candidate : kAdmittedNames) admitted = admitted || candidate == file;
  if (!admitted) return std::unexpected(held_object_changed());
  auto store = find_records_token(token);
  if (!store) return std::unexpected(store.error());
  return ResolvedRecordsPath{std::move(*store), std::string(file)};
}

SysResult<std::optional<struct stat>> recheck_held_file(const RecordsLock& store, std::string_view file) {
  if (auto verified = verify_records_lock(store); !verified) return std::unexpected(verified.error());
  const std::string name(file);
  auto entry = stat_held_entry(store.held_fd(), name.c_str());
  if (!entry) return std::unexpected(entry.error());

  HeldFiles& held = store.held_files();
  {
    auto guard = held.mutex.lock();
    if (!guard) return std::unexpected(held_object_changed());
    auto it = held.files.find(file);
    if (it != held.files.end()) {
      if (!entry->has_value() || identity_of(**entry) != it->second) return std::unexpected(held_object_changed());
      return *entry;
    }
    if (!entry->has_value()) return *entry;
  }
  // A file met for the first time. The journal check opens and reads a file,
  // so it runs outside the map's mutex; the single thread of the process
  // means nothing else records the file meanwhile.
  const Identity identity = identity_of(**entry);
  if (file == kRecordsJournalName) {
    if (auto accepted = open_journal_file(store, identity); !accepted) return std::unexpected(accepted.error());
  }
  auto guard = held.mutex.lock();
  if (!guard) return std::unexpected(held_object_changed());
  held.files.emplace(name, identity);
  return *entry;
}

SysResult<void> open_journal_file(const RecordsLock& store, const Identity& identity) {
  const std::string name(kRecordsJournalName);
  UniqueFd fd(::openat(store.held_fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > kHeldEntryMaxBytes ||
      identity_of(st) != identity)
    return std::unexpected(held_object_changed());
  std::array<unsigned char, 8> header{};
  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), header.size());
  std::size_t done = 0;
  while (done < wanted) {
    ssize_t n = ::pread(fd.get(), header.data() + done, wanted - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (header != std::array<unsigned char, 8>{} && header != kJournalMagic)
    return std::unexpected(held_object_changed());
  auto again = stat_held_entry(store.held_fd(), name.c_str());
  if (!again) return std::unexpected(again.error());
  if (!again->has_value() || identity_of(**again) != identity) return std::unexpected(held_object_changed());
  return {};
}

RecordsSystemFailure last_records_system_failure() { return last_failure; }

std::uint64_t records_layer_failure_count() { return failure_count; }

SysResult<void> sync_records_directory(const RecordsLock& store) {
  if (auto verified = verify_records_lock(store); !verified) return std::unexpected(verified.error());
  if (int err = fsync_directory_at(store.held_fd()); err != 0) return sys_fail(err);
  return {};
}

}  // namespace tolo
