#pragma once
// Making many newly written files, and the directories that gained them,
// durable without paying one device flush per file. Each file's writeback
// starts the moment its bytes are written (sync_file_range), so the disk
// works while the next file is written; the batch then waits for each
// file's writeback, which reports that file's write errors, and finally
// syncs the filesystem once (syncfs): one journal commit and one device
// flush make every file's data and metadata, and every directory entry made
// on that filesystem, durable. A file or directory on another filesystem
// than the anchor's is fsynced on its own instead.
//
// Starting a file's writeback hands its pages to the device there and then,
// which costs the caller more than writing the file did; so the batch
// starts and waits for writebacks on a thread of its own, and the caller
// only hands files over (where no thread can be started, it does the same
// work itself).
//
// Files and directories may be added from several threads at once.
//
// Nothing counts as durable before sync_files and sync_directories have
// both succeeded; a caller that needs an order (files, then a rename, then
// the directories) calls them in that order, and sync_directories syncs
// again only when a directory was noted after the last sync.
//
// Descriptors are bounded: at most `window` files wait at a time; beyond
// that the oldest file's writeback is waited for at once (a file or
// directory elsewhere is fsynced at once), which changes only when, never
// whether. At most `window` more are handed over and not yet started; a
// caller ahead of that waits.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/sha256.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

class DurableBatch {
 public:
  static constexpr std::size_t kDefaultWindow = 128;

  // `anchor` is a directory on the filesystem the batch's files and
  // directories go to. Its filesystem's error state is sampled here, so a
  // write that fails from now on is reported by the sync.
  static SysResult<DurableBatch> open(int anchor, std::size_t window = kDefaultWindow);

  // The same, the anchor named by its path.
  static SysResult<DurableBatch> open(std::string_view anchor, std::size_t window = kDefaultWindow);

  DurableBatch(DurableBatch&&) noexcept;
  DurableBatch& operator=(DurableBatch&&) noexcept;
  ~DurableBatch();

  // Takes a file whose bytes are all written and its mode set, and starts
  // its writeback. The error is that of an earlier file whose writeback
  // failed.
  SysResult<void> add_file(UniqueFd file);
  // The same when the caller has just looked up the file's device.
  SysResult<void> add_file(UniqueFd file, dev_t device);

  // Called before any file is handed over: each file on the anchor's
  // filesystem handed over from then on by add_written_file is noted in
  // `notes` (placed_files.hpp). The notes wait in memory and are appended
  // together, in one write, by write_placed_notes, which a writer calls
  // before any file it handed over takes its name (and sync_files calls
  // too), so that many files staged before their renames cost one write.
  // A file handed over by add_file is not noted: it then reads as not
  // placed, which keeps it where recovery finds it.
  void note_placed_files(UniqueFd notes);
  bool notes_placed_files() const { return static_cast<bool>(notes_); }

  // add_file for a file whose bytes have the digest `written`, taken from
  // them as they were written: noted by device, inode and that digest when
  // the batch notes placed files.
  SysResult<void> add_written_file(UniqueFd file, const Sha256Digest& written);

  // Appends the notes of the files handed over since the last call, in one
  // write; nothing when there are none.
  SysResult<void> write_placed_notes();

  // Notes that the directory open at `dir_fd` (a path-only handle will do)
  // gained or lost an entry.
  SysResult<void> add_directory(int dir_fd);
  SysResult<void> add_directory(int dir_fd, dev_t device);

  // The same for a directory known to be on the anchor's filesystem (one
  // reached from it without crossing a mount), which needs no look.
  void add_directory_on_anchor_filesystem();

  // Waits for every file's writeback, oldest first, then syncs the
  // filesystem (and fsyncs any file or directory elsewhere).
  SysResult<void> sync_files();

  // Syncs the filesystem again when a directory was noted since the last
  // sync (and fsyncs any directory elsewhere).
  SysResult<void> sync_directories();

 private:
  class Writeback;

  DurableBatch(UniqueFd anchor, dev_t device, std::size_t window);
  SysResult<void> sync_filesystem();

  std::unique_ptr<std::mutex> mutex_;  // over everything below
  UniqueFd anchor_;  // readable, for syncfs
  dev_t device_;
  std::size_t window_;
  std::unique_ptr<Writeback> writeback_;  // started once enough files wait here
  std::deque<UniqueFd> files_;           // writeback started here, not yet waited for (no thread)
  std::deque<UniqueFd> elsewhere_;       // files on another filesystem, to fsync
  std::deque<UniqueFd> directories_;     // directories on another filesystem, to fsync
  bool unsynced_ = false;                // something on the anchor's filesystem awaits its sync
  UniqueFd notes_;                       // where files handed over are noted, when set
  std::string pending_notes_;            // notes not yet written to `notes_`
};

// Opens "." beneath the directory for reading and fsyncs it, repeated while
// interrupted; a path-only handle cannot be synced itself.
SysResult<void> sync_directory_handle(int dir_fd);

// A change made under a journal whose prepared phase lets recovery put
// everything back needs its writes durable only when the journal commits,
// not one by one. While one of these is open in a thread, that thread's
// flushes (fsync_retrying, fsync_directory_at, and what is built on them)
// are handed to its batch instead of being made at once: a file's
// writeback starts, a directory is noted. finish() makes them all durable;
// until it has succeeded, nothing written meanwhile counts as durable, so
// only a writer whose crash is undone from elsewhere (a journal and its
// slot; a slot without its record) may open one. Closing one unfinished
// leaves the flushes undone.
class DeferredDurability {
 public:
  explicit DeferredDurability(DurableBatch batch);
  ~DeferredDurability();
  DeferredDurability(const DeferredDurability&) = delete;
  DeferredDurability& operator=(const DeferredDurability&) = delete;

  // Waits for every file handed over, then syncs the filesystem and any
  // directory elsewhere; flushes after it are immediate again.
  SysResult<void> finish();

  // The batch this thread's flushes go to, if any.
  static DurableBatch* current();

  // Hands the flushes of the thread that makes one to `batch` (another
  // thread's current(), or none) while it lives: for a thread doing part
  // of that thread's writes. The batch must outlive it.
  class Share {
   public:
    explicit Share(DurableBatch* batch);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    DurableBatch* outer_;
  };

 private:
  DurableBatch batch_;
  DurableBatch* outer_;
  bool open_ = true;
};

}  // namespace tolo
