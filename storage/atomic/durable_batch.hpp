#pragma once
// Making many newly written files, and the directories that gained them,
// durable without paying one full flush after another. Each file's
// writeback starts the moment its bytes are written (sync_file_range), so
// the disk works while the next file is written; files are fsynced in a
// second pass, when their data has mostly reached the disk and one journal
// commit covers many of them; every directory is synced once, however many
// entries it gained. Nothing counts as durable before sync_files and
// sync_directories have both succeeded: a caller that needs an order
// (files, then a rename, then the directories) calls them in that order.
//
// Descriptors are bounded: at most `window` files and `window` directories
// wait at a time; beyond that the oldest is flushed at once, which changes
// only when it is flushed, never whether.

#include <cstddef>
#include <deque>
#include <utility>

#include "storage/fs/identity.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

class DurableBatch {
 public:
  static constexpr std::size_t kDefaultWindow = 128;

  explicit DurableBatch(std::size_t window = kDefaultWindow) : window_(window == 0 ? 1 : window) {}

  // Takes a file whose bytes are all written and its mode set, starts its
  // writeback, and keeps it until it is fsynced. The error is that of an
  // earlier file fsynced now to make room.
  SysResult<void> add_file(UniqueFd file);

  // Notes that the directory open at `dir_fd` (a path-only handle will do)
  // gained an entry. A directory already noted (same device and inode) is
  // kept once. The error is that of examining the handle, or of an earlier
  // directory synced now to make room.
  SysResult<void> add_directory(int dir_fd);

  // Fsyncs every waiting file, oldest first, and closes it.
  SysResult<void> sync_files();

  // Syncs every noted directory: "." opened beneath it for reading and
  // fsynced. Each is forgotten once synced.
  SysResult<void> sync_directories();

 private:
  std::size_t window_;
  std::deque<UniqueFd> files_;
  std::deque<std::pair<Identity, UniqueFd>> directories_;
};

// Opens "." beneath the directory for reading and fsyncs it, repeated while
// interrupted; a path-only handle cannot be synced itself.
SysResult<void> sync_directory_handle(int dir_fd);

}  // namespace tolo
