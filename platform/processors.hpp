#pragma once

#include <cstddef>

namespace tolo {

// The processors this process may run on (its affinity, so a run confined
// to a few cores spreads its work over those), at least 1.
std::size_t usable_processors();

}  // namespace tolo
