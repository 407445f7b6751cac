#pragma once
// What the reports of a target (status, diff, backups, hold, release) say of
// a change the backup path left unfinished: the journal it published still
// stands, so what the target and its records show is not yet final, and
// recover-operation decides it.

#include <optional>
#include <string>

#include "backups/pool_location.hpp"

namespace tolo {

// "operation {id} ({operation}) did not finish: ..." with what finishes or
// undoes it, and what stands at the name of its slot when that is no slot;
// none without a journal (or with one that cannot be read, which the
// commands that act on it name).
std::optional<std::string> interrupted_change_note(const PoolLocation& location);

}  // namespace tolo
