#pragma once
// The holder line of a target's writer lock: who last changed the target
// under it. An apply writes it right after taking the lock, so a person who
// finds the lock busy, or a target half changed, can tell which operation
// it was; the line stays until the next apply overwrites it.

#include <string_view>

#include "platform/errors.hpp"
#include "storage/lock/target_lock.hpp"

namespace tolo {

// Truncates "target.lock" through the held descriptor and writes `line`
// whole, without a line end. state_unavailable "cannot annotate {}: {}"
// (the lock file's path and the system error, also the source).
Result<void> write_lock_holder(const TargetLock& lock, std::string_view line);

}  // namespace tolo
