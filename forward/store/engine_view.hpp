#pragma once
// The forward engine's word on a target, for the recovery guard and the
// backup path, which stand below it: what gets past the leftovers of a
// staged operation when its store cannot be opened or holds no unfinished
// operation they belong to, and whether the store holds an operation that
// has not finished.

#include <optional>
#include <string>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/journal/recovery_guard.hpp"
#include "storage/fs/target.hpp"

namespace tolo::forward {

// recovery_required "forward operation {id} has not finished, and a change
// on the backup path now could leave it unable to finish, so no effect was
// made: applying its plan again finishes it" (with the cancellation when it
// still applies, see unfinished_operation_note) while the forward store of
// `target` holds an active operation. A store that is absent, busy or
// cannot be opened finishes nothing and refuses nothing here, but for one
// whose reader meets a write stopped before its end, which only a writer
// undoes: it may hold an operation all the same, and is refused with its
// error and what undoes that write.
ProtocolResult<void> refuse_unfinished_operation(const ResolvedTarget& target);

// What gets past the leftovers the guard refuses: unopenable_store_way_out,
// else orphaned_leftovers_way_out, else, while the store holds an unfinished
// operation they belong to, "; " and unfinished_operation_note with ", and
// recover-operation leaves it as it stands"; when a call failed reading the
// store (no damage proved), "; the forward store {records} could not be
// read: {cause}, so whether it holds forward operation {id} as unfinished is
// not known; nothing was changed: once it can be read, the same
// apply-operation of that operation's plan finishes it while the store holds
// it, and recover-operation --target {T} --json moves its leftovers aside
// into the backup archive when it does not" ({id} from the journal, read
// beneath the control directory held open; "the forward operation they
// belong to" when none stands, and when the control directory or the
// journal could not be read, with ", and {path} could not be opened (read)
// either: {system error}" after {cause}); none when the store is busy or
// holds a write stopped before its end (kForwardResumeNote then stands).
std::optional<std::string> leftovers_way_out(const ResolvedTarget& target);

// recovery_required with set_aside_operation_note while an install or
// replace recovery set aside unfinished waits for its same plan. A store or
// control directory that cannot be opened refuses nothing here.
ProtocolResult<void> refuse_under_set_aside_operation(const HarnessDescriptor& descriptor,
                                                      const ResolvedTarget& target);

// stale "forward configuration requires the original bound plan and
// unchanged owned state; {record} is absent (or holds no entry), but the
// forward store's record of operation {id} names keys this provider owns in
// {path}, so the record that held them was lost; run recover-operation
// --target {target} --json to rebuild it" when the completed forward
// operation that wrote the provider state left keys in a written-fields
// record that is now absent or empty: every file it named would read as
// written whole. Anything that cannot be read here refuses nothing.
// The provider state is the one `records` read for the command.
ProtocolResult<void> refuse_lost_written_fields(const ResolvedTarget& target, ProviderRecords& records);

// Both parts of the view: leftovers_way_out and refuse_unfinished_operation
// (followed, given the descriptor, by refuse_under_set_aside_operation and
// refuse_lost_written_fields).
ForwardEngineView engine_view();
ForwardEngineView engine_view(const HarnessDescriptor& descriptor);

}  // namespace tolo::forward
