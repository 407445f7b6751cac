#pragma once
// Work handed over in order and done on a few threads, answered as if it
// had been done in order: the failure reported is that of the first task,
// in the order handed over, that failed. Tasks after it may have run as
// well; a task after a known failure is skipped. For writes whose every
// effect the caller undoes on failure anyway (a change under a journal, a
// slot that is set aside unfinished), where creating, writing and renaming
// files cost the kernel far more than deciding what to write.
//
// The handing thread's deferred durability (DeferredDurability) holds for
// the working threads too, and the handing thread works as well once it
// waits. At most a bounded number of tasks wait: a caller ahead of that
// waits too, so memory does not grow with the work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "storage/atomic/durable_batch.hpp"

namespace tolo {

class OrderedTasks {
 public:
  using Task = std::function<Result<void>()>;

  OrderedTasks();
  // Waits for what was handed over.
  ~OrderedTasks();
  OrderedTasks(const OrderedTasks&) = delete;
  OrderedTasks& operator=(const OrderedTasks&) = delete;

  void add(Task task);

  // A failure the handing thread met itself, at this point of the order.
  void fail(ProviderError error);

  // Waits until every task handed over has run or been skipped; the
  // failure of the first of them that failed. More may be handed over
  // afterwards.
  Result<void> wait();

 private:
  struct Queued {
    std::size_t order;
    Task task;
  };

  void work();
  // Takes the next task queued and runs it, the lock released meanwhile;
  // false when none is queued.
  bool run_next(std::unique_lock<std::mutex>& lock);

  DurableBatch* durability_;
  std::size_t handed_ = 0;

  std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<Queued> queued_;
  std::size_t busy_ = 0;  // tasks taken and not yet done
  bool stopping_ = false;
  std::size_t first_failed_ = static_cast<std::size_t>(-1);
  std::optional<ProviderError> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace tolo
