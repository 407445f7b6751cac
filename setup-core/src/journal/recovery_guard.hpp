#pragma once
// The recovery guard: planning and applying keep away from a target that
// needs recovery first.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// The forward engine's transaction directory inside the control directory.
inline constexpr std::string_view kTransactionName = "transaction";

// What ends an interrupted forward operation, which recovery does not
// resolve: added to the refusals that meet its journal or its transaction
// directory.
inline constexpr std::string_view kForwardResumeNote = "; applying the same plan again finishes the operation";

// The forward engine stands above this library; the commands that reach
// the guard or the backup path hand in its word on the target. Either part
// may be left empty.
struct ForwardEngineView {
  // What gets past the forward operation whose journal or transaction
  // directory the guard refuses, when it is not kForwardResumeNote (a store
  // that cannot be opened finishes nothing, nor one that holds no unfinished
  // operation they belong to): the note to end the refusal.
  std::function<std::optional<std::string>(const ResolvedTarget&)> leftover_note;
  // Refuses a change on the backup path while the forward store holds an
  // operation that has not finished, which the change could leave unable to;
  // the provider state, where it is needed, is the one `records` read for
  // the command.
  std::function<ProtocolResult<void>(const ResolvedTarget&, ProviderRecords&)> refuse_unfinished;
};

// Refuses, first hit winning: a published journal ("operation {} is
// journaled as {}; run recovery before planning", with `forward_note` when
// it names no backup; when committed, with "; recover-operation --target {T}
// --json confirms the change operation {id} ({operation}) made against the
// provider state it recorded and clears the journal, changing no file of the
// target"; when prepared, with "; recover-operation --target {T} --json puts
// the target back as it was before operation {id} ({operation}), from the
// backup {slot} taken before it" while the slot it names stands completed,
// journaled_slot_note when it is gone or has something else at its name, or
// damaged_journaled_slot_note when that slot is among `unreadable_slots`),
// an entry named kTransactionName ("a transaction directory remains at {};
// run recovery before planning" and `forward_note`); `forward_note` is
// kForwardResumeNote unless `leftover_note` gives another, an incomplete
// slot ("backup slot {} is incomplete; run recovery before planning;
// recover-operation --target {T} --json moves it aside into the backup
// archive, changing no file of the target", naming the first of
// `incomplete_slots`, which `list_incomplete_slots` sorts), all three
// recovery_required, {T} the target the control directory is in; a slot whose
// record cannot be read (the first of `unreadable_slots`: its reason with its
// own code, as listing the completed slots gives it, such as integrity_mismatch
// "{} is a symbolic link, and the provider's own storage is never reached
// through one" or state_unavailable "{} does not parse as a backup record",
// followed by slot_set_aside_note). A journal
// that cannot be read refuses with its own error, a link in its place with
// linked_record_error; a failed look for the transaction directory (its
// absence aside) with recovery_required "cannot look for {path}: {system
// error}; once it can be looked for, the command can be run again". The
// journal and the transaction directory are looked for beneath the control
// directory the caller holds open at `control_fd` (hold_control_directory;
// -1 when none stands there), never by its path, which
// `control_directory` only names.
Result<void> require_no_pending_recovery(
    int control_fd, std::string_view control_directory, const std::vector<std::string>& incomplete_slots, const std::vector<UnreadableSlot>& unreadable_slots,
    const std::function<std::optional<std::string>()>& leftover_note = {});

// The guard for the target at `location`: its journal, transaction
// directory, incomplete and unreadable slots as above (the forward note from
// `forward`), then a link in place of the provider state file
// (linked_record_error). A call that fails while the slots are listed is
// that call's error, but under a prepared journal that names a slot, which
// still refuses first, followed by unseen_journaled_slot_note; so is a slot
// the journal names that could not be looked at. Reads only; a change calls it before its first
// effect. The control directory is held open (hold_control_directory) for
// the look; a change that holds it for longer hands in its own at
// `control_fd` (-1: none stands there).
ProtocolResult<void> require_target_recovered(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                              const ForwardEngineView& forward);
ProtocolResult<void> require_target_recovered(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                              int control_fd, const ForwardEngineView& forward);

}  // namespace tolo
