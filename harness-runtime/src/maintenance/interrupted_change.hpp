#pragma once
// What the reports of a target (status, diff, backups, hold, release) say of
// a change left unfinished: the backup path's journal still stands, and
// recover-operation decides it; or the forward store holds an operation
// active, and applying its plan again (or cancelling it while it has changed
// nothing) ends it. Until then what the target and its records show is not
// yet final.

#include <optional>
#include <string>

#include "backups/pool_location.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo {

// "operation {id} ({operation}) did not finish: ..." with what finishes or
// undoes it, and what stands at the name of its slot when that is no slot;
// "forward operation {id} ({operation}) did not finish, ...: applying its
// plan again finishes it ..." for the forward store's active operation, an
// install or replace recovery set aside unfinished (set_aside_operation_note),
// or the recovery that moves a forward journal no operation holds aside ("a
// forward operation may not have finished; the forward store ... cannot be
// opened: ..." when no journal stands and the store is damaged); none
// without either (or with a journal that cannot be read, which the commands
// that act on it name). `journal` is the journal as the command read it
// (read_journal_at) and refused over (refuse_unread_journal): it is not read
// again, so a read failing here cannot silence the note. The forward
// engine's records are reached beneath the control directory the command
// holds at `control_fd` (hold_control_directory; -1 when none stands).
std::optional<std::string> interrupted_change_note(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                   int control_fd, const Result<std::optional<Journal>>& journal);

}  // namespace tolo
