#pragma once
// Names for temporaries under a prefix that no other run can have chosen.

#include <string>

#include "platform/errors.hpp"

namespace tolo {

// "{pid}-{nanoseconds since the Unix epoch}-{counter}": unique across
// processes by the process id and the clock, within one by a counter that
// starts at 0. A clock before the epoch is the software catch-all error.
Result<std::string> make_unique_token();

}  // namespace tolo
