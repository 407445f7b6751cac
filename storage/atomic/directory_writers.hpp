#pragma once
// Many files replaced in directories held open, on a few threads. Creating,
// writing and renaming a file costs the kernel far more than deciding what
// to write, and files in different directories hardly wait on each other;
// so a writer with thousands of files hands them over in order and learns
// at the end what failed.
//
// Each file is replaced as `replace_file_in_directory` replaces it. The
// failure reported is that of the first file, in the order handed over,
// that failed, as if they had been written one by one; files after it may
// have been written as well, which the caller's undo of a failed change
// covers already (a caller without one writes its files itself). The
// handing thread's deferred durability (DeferredDurability) holds for the
// writing threads too.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "storage/atomic/durable_batch.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

class DirectoryWriters {
 public:
  DirectoryWriters();
  // Waits for what was handed over.
  ~DirectoryWriters();
  DirectoryWriters(const DirectoryWriters&) = delete;
  DirectoryWriters& operator=(const DirectoryWriters&) = delete;

  // Hands over `content` to replace `destination` (the path messages name),
  // whose parent is open at `dir`; `directory` names that parent, the same
  // text for the same directory. The writers take a descriptor of their
  // own. `content` must stay as it is until `wait` returns.
  void add(std::string_view directory, int dir, std::string destination, std::string_view content,
           std::optional<mode_t> mode);

  // Waits until every file handed over is written or given up; the failure
  // of the first of them that failed. More may be handed over afterwards.
  Result<void> wait();

 private:
  struct Item {
    std::size_t order;
    std::string destination;
    std::string_view content;
    std::optional<mode_t> mode;
  };
  struct Group {
    UniqueFd dir;
    std::vector<Item> items;
  };

  void submit();
  void work();
  // Takes the next group queued and writes it, the lock released meanwhile;
  // false when none is queued.
  bool write_next(std::unique_lock<std::mutex>& lock);
  void write(Group& group);
  void failed(std::size_t order, ProviderError error);

  DurableBatch* durability_;
  std::string key_;      // the directory of the group being filled
  std::optional<Group> filling_;
  std::size_t handed_ = 0;

  std::mutex mutex_;
  std::condition_variable work_, idle_;
  std::deque<Group> queued_;
  std::size_t busy_ = 0;  // groups taken and not yet written
  bool stopping_ = false;
  std::size_t first_failed_ = static_cast<std::size_t>(-1);
  std::optional<ProviderError> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace tolo
