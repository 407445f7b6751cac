#pragma once
// Recovery of a forward store that cannot be opened. Every forward change
// opens the store first, so a damaged one (a database overwritten, a lock
// file that is no file, a store carried over from another directory) stops
// them all. Recovery moves it aside whole into the backup pool's
// quarantine, where it is kept; the next forward change starts a new store,
// and the rules for a target whose forward records are lost apply.

#include <optional>
#include <string_view>

#include "backups/incomplete_slots.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// Under the target lock the caller holds: when the control directory has a
// "forward" entry that the store's writer cannot open (anything but a busy
// lock), moves it into the quarantine of `pool` and gives the record of the
// move, its reason naming what is wrong. None when there is no store, it
// opens, another process has it open, or an operation staged in
// "transaction" or a published "journal.json" may still need its records.
// The opener's own repairs stand (a missing "records.lock" is created).
Result<std::optional<SetAsideRecord>> set_aside_unopenable_store(const ResolvedTarget& target, std::string_view pool);

}  // namespace tolo
