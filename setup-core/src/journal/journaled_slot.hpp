#pragma once
// The slot a prepared journal of the backup path names: the capture taken
// before its change, from which recovery puts the target back. When that
// slot is gone, or something else stands at its name, the answers that meet
// the journal say what stands there and what gets out: with the slot put
// back, recovery restores from it; with nothing at its name, the target can
// no longer be put back, and recovery moves the journal aside.

#include <optional>
#include <string>
#include <string_view>

#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo {

// The slot `journal` names, looked at in `pool` (look_at_slot); none unless
// the journal is a prepared one that names a slot.
std::optional<SlotStanding> look_at_journaled_slot(const Journal& journal, std::string_view pool);
// The same beneath the control directory held open at `control_fd`
// (look_at_slot_beneath).
std::optional<SlotStanding> look_at_journaled_slot_beneath(const Journal& journal, int control_fd,
                                                           std::string_view pool);

// What follows a refusal that meets the prepared `journal` of the target at
// `target_root` whose slot stands as `slot`; none while the slot stands completed or
// cannot be seen:
//   absent: "{slot} does not exist, so the target can no longer be put back
//     as it was before operation {id} ({operation}): recover-operation
//     --target {T} --json moves the journal aside into the backup archive,
//     changing nothing else, and the target stays as the interrupted
//     {operation} left it, each file whole, old or new"
//   linked or replaced: "{slot} is {what}, and " followed by
//     journaled_slot_way_out.
std::optional<std::string> journaled_slot_note(const SlotStanding& slot, const Journal& journal,
                                               std::string_view target_root);

// What follows a refusal that meets the prepared `journal` of the target at
// `target_root` whose slot's record proves it damaged, `why` saying so:
// "{why}, so the target can no longer be put back as it was before
// operation {id} ({operation}): recover-operation --target {T} --json moves
// the slot and the journal aside into the backup archive, changing nothing
// else, and the target stays as the interrupted {operation} left it, each
// file whole, old or new".
std::string damaged_journaled_slot_note(std::string_view why, const Journal& journal, std::string_view target_root);

// What follows a refusal that meets the prepared `journal` of the target at
// `target_root` whose slot, at `slot_path`, could not be looked at, `cause`
// naming the call that failed (its path and system error): "{cause}; nothing
// was changed, and recover-operation --target {T} --json looks at the
// backups again and puts the target back as it was before operation {id}
// ({operation}) from the backup {slot} taken before it while that backup
// stands". A failed call proves nothing of the slot, so nothing else is
// named.
std::string unseen_journaled_slot_note(std::string_view cause, std::string_view slot_path, const Journal& journal,
                                       std::string_view target_root);

// What puts right something standing at the name of the slot `journal`
// names: "the journal of operation {id} names it as the backup taken before
// that {operation}: with the slot directory put back at {slot} in its place,
// recover-operation --target {T} --json puts the target back as it was
// before; with it moved away and nothing in its place, recover-operation
// --target {T} --json moves the journal aside, and the target stays as the
// interrupted {operation} left it, each file whole, old or new".
std::string journaled_slot_way_out(const SlotStanding& slot, const Journal& journal, std::string_view target_root);

// For the commands that list the pool's slots (status, backups, hold,
// release): a symbolic link at the name of the slot a prepared journal
// names fails every listing, as any linked slot does, but recovery does
// not move that one aside; integrity_mismatch "{slot} is a symbolic link,
// and the provider's own storage is never reached through one; " and the
// way out above. `journal` is what read_journal_at gave the command beneath
// the control directory it holds, so that what it says later of the journal
// is what it refused over. A read that failed proves no journal absent:
// recovery_required "cannot read {journal}: {system error}; once it can be
// read, the command can be run again". Anything else (no journal, one seen
// to be unreadable or damaged, which the commands meet in their own way)
// passes.
ProtocolResult<void> refuse_linked_journaled_slot(const PoolLocation& location,
                                                  const Result<std::optional<Journal>>& journal);

// The failed read alone of the above: recovery_required "cannot read
// {journal}: {system error}; once it can be read, the command can be run
// again" when `journal` failed on a call; anything else passes.
ProtocolResult<void> refuse_unread_journal(const PoolLocation& location, const Result<std::optional<Journal>>& journal);

// Recovery's answer where the slot is gone, `slot` absent or (completed) its
// record proving it damaged, which "{gone}" below says: "does not exist" or
// "cannot be read". The reason the journal was moved aside, "the journal of
// operation {id} ({operation}), whose backup {slot} {gone}", and the detail,
// "{slot}, the backup taken before operation {id} ({operation}), {gone}, so
// the target can no longer be put back as it was before it: the journal was
// moved aside and kept in the backup archive[, with the staging files the
// {operation} left beside its files], and nothing else in the target was
// changed; the target stands as the interrupted {operation} left it
// {standing}; planning and applying go on from the target as it stands",
// `standing` saying what stands at each of its files (left_standing_text),
// `kept_staging` whether staging files were kept too.
std::string slot_gone_reason(const SlotStanding& slot, const Journal& journal);
std::string slot_gone_detail(const SlotStanding& slot, const Journal& journal, std::string_view standing,
                             bool kept_staging);

}  // namespace tolo
