#pragma once
// Journal recovery: resolving what an interrupted backup-path apply left on
// a target. A committed journal is confirmed against the provider state the
// apply wrote and cleared; a prepared one is undone from the backup slot it
// names; with no journal, captures that never completed are moved into the
// pool's quarantine. A forward operation's journal names no slot and is
// left to the forward engine, which resumes it, or, when no operation of
// its store can, says what recovery moves aside.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "model/backup_ref.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/json/value.hpp"
#include "setup-core/src/apply/prepared_change_undo.hpp"  // the undo recovery shares with the apply
#include "setup-core/src/apply/written_fields_rebuild.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/digest/digest.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// Runs recovery on the target named by `target` under its writer lock and
// gives the RecoveryResult object:
//   no journal: "state", "recovered" (whether anything was moved aside),
//     "detail", and "unreadable_backups" when slots whose record cannot be
//     read were moved aside with the incomplete captures: for each its
//     "backup_ref", where it was "moved_to" and the "reason";
//   committed: "state", "recovered", "phase", "target_digest",
//     "target_identity_digest";
//   prepared: "state", "recovered", "phase", "restored_from",
//     "target_digest", "target_identity_digest", and "detail" when files
//     edited over the change were first kept in the backup archive
//     (kept_edits.hpp), naming each and where it went;
// the two last with "unreadable_backups" too when, the journal resolved,
// slots whose record cannot be read were moved aside as with none; each
// last with "unreadable_records" when a symbolic link in place of the
// journal or of the provider state file, or anything but a regular file at
// the kept entries' name or at the staging name of the written-fields record
// or of its kept entries, was moved aside (never followed) before the
// journal was read, or, with no journal, a damaged written-fields
// record: for each the "path" it stood at, where it was "moved_to" and the
// "reason". The record rebuilt for the provider state then takes the damaged
// one's place in the same step, and the detail says from what, and names
// the files nothing proves the ownership of; a rebuilt record that owns
// nothing is not written, and the detail names the restore that brings the
// record of the last backup back. A record that is absent or holds no entry
// while the kept entries or the forward store's record of the operation
// that wrote the provider state name keys it held was lost: it is rebuilt
// the same way (an absent one published where none stood, the detail
// saying why it was lost).
// A prepared journal whose slot is proven gone (the pool holds nothing of
// its name) can never be undone: recovery goes on as with no journal and
// moves that journal aside last, listed first in "unreadable_records" with
// the staging files its change left (kept beside it), its detail
// (slot_gone_detail, saying what stands at each of its paths,
// left_standing.hpp) leading. One whose slot cannot be seen, or has
// something else at its name, is refused with "backup {} is absent or
// incomplete" and what stands there (journaled_slot_note).
// Every refusal leaves the journal as it was, so recovery can be run again.
// A damaged written-fields record is rebuilt only from sources read whole: a
// call that fails on the way (or while the record itself is read) refuses,
// naming its path and error, with "; the damaged written-fields record {path}
// was left where it stands, and recover-operation --target {target} --json
// can be run again" (after a failed read of the record itself, "cannot read
// {path}: {error}; nothing was moved aside, and recover-operation ... can be
// run again"), and the kept entries are as they were. A refusal met after this
// run moved something says, in place of any word that nothing was, "; before
// this, {what was moved, and where}, and that stands; recover-operation
// --target {target} --json can be run again, and goes on from there". A
// refusal that meets a failed call names its path and error and, when
// nothing was moved, ends "; nothing was moved aside, and recover-operation
// --target {target} --json can be run again" unless it says so already.
// A prepared journal that carries undo notes also withdraws what the
// interrupted change created and puts the written-fields record back, so
// the target is exactly as the change found it.
//
// `engines_above` (when given) runs under the lock with no journal, last,
// and before a prepared journal that names no backup is refused: what the
// engines above this one (the forward engine) left that no command could get
// past is moved aside into the pool's quarantine and listed in
// "unreadable_records" too, the detail then being theirs; when it moved
// nothing, what they still hold pending goes on after the detail. When it
// moved that journal aside, recovery goes on as with no journal; when it
// left it, recovery refuses, recovery_required "the journal names no
// backup, so the pre-operation target cannot be restored; {journal} is the
// journal of forward operation {id} ({operation}), which recover-operation
// leaves as it stands" followed by "; " and what is pending (or
// kForwardResumeNote).
struct EngineRecovery {
  std::vector<SetAsideRecord> moved;
  std::string detail;                  // the answer's detail when anything was moved or put in place
  std::optional<std::string> pending;  // else: what is still to be finished, and how
};
using RecordSetAside = std::function<ProtocolResult<EngineRecovery>(const PoolLocation& location)>;
//
// `forward_ledger` (when given) tells the forward store's record of the
// operation that wrote the provider state, one of the things a damaged
// written-fields record is rebuilt from (written_fields_rebuild.hpp).
ProtocolResult<json::Value> recover_configuration(const HarnessDescriptor& descriptor, std::string_view target,
                                                  const RecordSetAside& engines_above = {},
                                                  const ForwardLedgerSource& forward_ledger = {});

}  // namespace tolo
