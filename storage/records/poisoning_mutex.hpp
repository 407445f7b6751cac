#pragma once
// A mutex that remembers when a holder left its critical section by an
// exception: the state it guards may then be half-updated, so later lockers
// are told instead of trusting it.

#include <exception>
#include <mutex>
#include <optional>

namespace tolo {

class PoisoningMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), exceptions_(other.exceptions_) { other.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

   private:
    friend class PoisoningMutex;
    explicit Guard(PoisoningMutex& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    PoisoningMutex* owner_;
    int exceptions_;
  };

  // The held guard, or none when the mutex is poisoned (it is not held then).
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(*this);
  }

  // The guard whether or not the mutex is poisoned, for clean-up that must
  // proceed all the same.
  Guard lock_even_if_poisoned() {
    mutex_.lock();
    return Guard(*this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace tolo
