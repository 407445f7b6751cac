#include "storage/atomic/ordered_tasks.hpp"

#include <algorithm>
#include <system_error>

namespace tolo {
namespace {

// Workers besides the handing thread, which works too once it waits.
// Counted once: the count of processors is read from a file each time it
// is asked for, and it is asked at every task handed over.
std::size_t worker_threads() {
  static const std::size_t count = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 3);
  }();
  return count;
}

// A single task is run by the waiting thread; threads start from the
// second one on.
constexpr std::size_t kThreadsFrom = 2;

// Tasks waiting at most; each holds a few descriptors.
constexpr std::size_t kMostQueued = 64;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

OrderedTasks::OrderedTasks() : durability_(DeferredDurability::current()) {}

OrderedTasks::~OrderedTasks() {
  (void)wait();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void OrderedTasks::add(Task task) {
  {
    std::unique_lock lock(mutex_);
    // Without a thread to take them, the handing thread runs what waits.
    while (queued_.size() >= kMostQueued && threads_.empty()) run_next(lock);
    room_.wait(lock, [&] { return queued_.size() < kMostQueued; });
    queued_.push_back(Queued{handed_++, std::move(task)});
  }
  if (handed_ >= kThreadsFrom && threads_.size() < worker_threads()) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The waiting thread runs what no thread took.
    }
  }
  work_.notify_one();
}

void OrderedTasks::fail(ProviderError error) {
  std::lock_guard lock(mutex_);
  const std::size_t order = handed_++;
  if (order < first_failed_) {
    first_failed_ = order;
    failure_ = std::move(error);
  }
}

void OrderedTasks::work() {
  DeferredDurability::Share share(durability_);
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (!run_next(lock)) return;
  }
}

bool OrderedTasks::run_next(std::unique_lock<std::mutex>& lock) {
  if (queued_.empty()) return false;
  Queued next = std::move(queued_.front());
  queued_.pop_front();
  room_.notify_one();
  ++busy_;
  // A task after one that failed need not run.
  if (next.order < first_failed_) {
    lock.unlock();
    auto done = next.task();
    lock.lock();
    if (!done && next.order < first_failed_) {
      first_failed_ = next.order;
      failure_ = std::move(done).error();
    }
  }
  --busy_;
  if (queued_.empty() && busy_ == 0) idle_.notify_all();
  return true;
}

Result<void> OrderedTasks::wait() {
  std::unique_lock lock(mutex_);
  while (run_next(lock)) {
  }
  idle_.wait(lock, [&] { return queued_.empty() && busy_ == 0; });
  if (!failure_) return {};
  ProviderError error = std::move(*failure_);
  failure_.reset();
  first_failed_ = kNone;
  return std::unexpected(std::move(error));
}

}  // namespace tolo
