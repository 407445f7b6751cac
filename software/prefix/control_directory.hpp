#pragma once
// The prefix's ".olvent-software" directory holds the software store and
// its locks and nothing else.

#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kSoftwareControlDirectory = ".olvent-software";

// Passes when the prefix open at `prefix` has no ".olvent-software", or when
// that directory holds only "target.lock", "records.lock", "records.sqlite3"
// and "records.sqlite3-journal", each a regular file with one link and at
// most 256 MiB. Anything else (another or a non-UTF-8 name, a leftover WAL,
// a link, a second hard link, an entry that vanished) is the catch-all
// error.
Result<void> check_software_control_dir(int prefix);

}  // namespace tolo
