#pragma once
// Recovery of a forward store that cannot be opened. Every forward change
// opens the store first, so a damaged one (a database overwritten, a lock
// file that is no file, a store carried over from another directory) stops
// them all. Recovery moves it aside whole into the backup pool's
// quarantine, where it is kept, but only on proof of damage read from what
// it holds (proves_damage): a failed call, a busy or read-only database and
// a rollback journal its reader cannot undo move nothing. The answers of the
// operations it held as ended (completed or cancelled) that can still be
// read stay, in a store made anew in its place, so that none of their plans
// is ever applied as new; the next forward change otherwise starts a new
// store, and the rules for a target whose forward records are lost apply.
//
// An operation staged in the store (its "transaction" directory or its
// journal stands) is finished only from the store's records. When nothing
// but entries beside the database keep the store from opening, only those
// are moved aside, and the same apply then finishes the operation. When the
// database itself cannot be read, the operation can never be finished: its
// transaction directory and journal go aside with the store, so that they
// stop nothing, and the files it changes each keep their old or their new
// content, whole.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/apply/journal_recovery.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// What follows the refusal of the store that `error` (recovery_required)
// could not open. When the failure proves no damage: "; the forward store
// {path} could not be opened: {cause}; nothing was changed, and the command
// can be run again", or, for a reader that meets a rollback journal it
// cannot undo, "; the forward store {path} holds a write that stopped before
// its end, which only opening it to write undoes ({cause}); recover-operation
// --target {target} --json undoes it, moving nothing aside, and the command
// can then be run again". Otherwise, by what recover-operation does from the
// state the control directory `control` is in:
//   nothing staged: "; the forward store {path} cannot be opened: {cause};
//     recover-operation --target {target} --json moves it aside, keeping it in the
//     backup archive, and forward changes then go on with a new store";
//   staged, and only entries beside the database in the way: "; the forward
//     store {path} cannot be opened: {cause}; recover-operation --target
//     {target} --json moves {names} from it into the backup archive, and applying
//     the same plan again then finishes the operation staged in it";
//   staged otherwise: "; the forward store {path} cannot be opened: {cause},
//     so the operation staged in it cannot be finished from it;
//     recover-operation --target {target} --json puts in place the
//     written-fields record and state file that operation staged once its
//     changes were made, if it had, and moves the store aside with that
//     operation's transaction directory and journal, keeping them in the
//     backup archive, and forward changes then go on with a new store".
std::string unopenable_store_note(const ProviderError& error, const ResolvedTarget& target, int control);
// The same as data: what stands, and the way out.
std::pair<std::string, Clause> unopenable_store_clauses(const ProviderError& error, const ResolvedTarget& target,
                                                       int control);

// The way past an operation recovery set aside unfinished with the store
// that held it, which may have changed files: a forward remove planned anew.
Clause remove_planned_anew_way_out();

// `error` as it is, unless its cause is a forward store found damaged where
// it was read (NamedCause::Kind::damaged); then its message goes on with
// unopenable_store_note for the store of `target`, and the cause is dropped.
ProtocolError name_damaged_store(ProtocolError error, const ResolvedTarget& target);

// Under the target lock the caller holds, what recovery does for the
// forward store: when "forward" stands and the store's writer cannot open
// it, or SQLite's integrity check has findings, for damage it proves (a
// link in its place is named with what puts it right, and moves nothing), moves aside what the notes above say, into the
// quarantine of `pool`, each with the reason it went, the ended operations'
// answers that can be read kept in the store made anew (the detail then
// says how many, or that plans cancelled or completed before then are no
// longer known and must not be applied). A failure that proves nothing
// refuses with its fixed text, "; the forward store {path} could not be
// opened: {cause}; nothing was moved aside, and recover-operation --target
// {target} --json can be run again", and moves nothing; so does a store
// whose "records.lock" cannot be taken (its error, then "; the forward store
// {path} was not read; nothing was moved aside, and recover-operation
// --target {target} --json can be run again"). When the store is
// absent or opens, the leftovers no operation of it can finish go aside
// (set_aside_orphaned_leftovers), and so does what a recovery that stopped
// while it replaced a store left at "forward.new". When nothing is moved,
// the operation the store still holds active, if any, is named as pending
// with what ends it. The opener's own repairs stand (a missing
// "records.lock" is created). Where the store is damaged while the operation
// staged in it was recording what it had done (every change to the target
// made, the provider's own records staged in its transaction directory and
// proven its by their contents), those records are put in place first, so
// that the operation is finished before its leftovers go aside.
Result<EngineRecovery> recover_forward_records(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                               std::string_view pool);

}  // namespace tolo
