#pragma once
// The process-wide set of writer-lock paths this process holds, so that a
// second acquisition of the same lock is a clear error instead of a
// conflict with itself. Paths are compared component by component.

#include <string_view>

namespace tolo {

// Inserts the path; false when it is already held by this process.
bool register_lock_path(std::string_view lock_path);

// Removes the path; removing an absent path does nothing.
void unregister_lock_path(std::string_view lock_path);

}  // namespace tolo
