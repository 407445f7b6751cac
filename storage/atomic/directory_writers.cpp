#include "storage/atomic/directory_writers.hpp"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include "storage/atomic/replace.hpp"

namespace tolo {
namespace {

// Writers besides the handing thread, which writes too once it waits.
std::size_t writer_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 3);
}

// A directory with many files is shared out in groups of this many, so the
// writers start before the hander has reached the next directory.
constexpr std::size_t kGroupSize = 32;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

DirectoryWriters::DirectoryWriters() : durability_(DeferredDurability::current()) {}

DirectoryWriters::~DirectoryWriters() {
  (void)wait();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void DirectoryWriters::add(std::string_view directory, int dir, std::string destination, std::string_view content,
                           std::optional<mode_t> mode) {
  if (filling_ && (directory != key_ || filling_->items.size() >= kGroupSize)) submit();
  if (!filling_) {
    UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 3));
    if (!own) {
      // No descriptor to spare: this one is written here and now.
      const std::size_t order = handed_++;
      if (auto wrote = replace_file_in_directory(dir, destination, content, mode); !wrote)
        failed(order, std::move(wrote).error());
      return;
    }
    filling_.emplace(Group{std::move(own), {}});
    key_ = directory;
  }
  filling_->items.push_back(Item{handed_++, std::move(destination), content, mode});
}

void DirectoryWriters::submit() {
  if (!filling_) return;
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(*filling_));
  }
  filling_.reset();
  // A handful of files is written by the waiting thread alone.
  if (handed_ >= kGroupSize && threads_.size() < writer_threads()) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The waiting thread writes what no thread took.
    }
  }
  work_.notify_one();
}

void DirectoryWriters::work() {
  DeferredDurability::Share share(durability_);
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (!write_next(lock)) return;
  }
}

bool DirectoryWriters::write_next(std::unique_lock<std::mutex>& lock) {
  if (queued_.empty()) return false;
  Group group = std::move(queued_.front());
  queued_.pop_front();
  ++busy_;
  lock.unlock();
  write(group);
  lock.lock();
  --busy_;
  if (queued_.empty() && busy_ == 0) idle_.notify_all();
  return true;
}

void DirectoryWriters::write(Group& group) {
  for (const Item& item : group.items) {
    {
      // A file after one that failed need not be written.
      std::lock_guard lock(mutex_);
      if (item.order > first_failed_) return;
    }
    if (auto wrote = replace_file_in_directory(group.dir.get(), item.destination, item.content, item.mode); !wrote) {
      failed(item.order, std::move(wrote).error());
      return;
    }
  }
}

void DirectoryWriters::failed(std::size_t order, ProviderError error) {
  std::lock_guard lock(mutex_);
  if (order < first_failed_) {
    first_failed_ = order;
    failure_ = std::move(error);
  }
}

Result<void> DirectoryWriters::wait() {
  submit();
  std::unique_lock lock(mutex_);
  while (write_next(lock)) {
  }
  idle_.wait(lock, [&] { return queued_.empty() && busy_ == 0; });
  if (!failure_) return {};
  ProviderError error = std::move(*failure_);
  failure_.reset();
  first_failed_ = kNone;
  return std::unexpected(std::move(error));
}

}  // namespace tolo
