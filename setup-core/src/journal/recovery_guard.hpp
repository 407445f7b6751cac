#pragma once
// The recovery guard: planning and applying keep away from a target that
// needs recovery first.

#include <string>
#include <string_view>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The forward engine's transaction directory inside the control directory.
inline constexpr std::string_view kTransactionName = "transaction";

// What ends an interrupted forward operation, which recovery does not
// resolve: added to the refusals that meet its journal or its transaction
// directory.
inline constexpr std::string_view kForwardResumeNote = "; applying the same plan again finishes the operation";

// Refuses, first hit winning: a published journal ("operation {} is
// journaled as {}; run recovery before planning", with kForwardResumeNote
// when it names no backup), an entry at `transaction_path` ("a transaction
// directory remains at {}; run recovery before planning" and
// kForwardResumeNote), an incomplete slot ("backup slot {} is incomplete; run
// recovery before planning", naming the first of `incomplete_slots`, which
// `list_incomplete_slots` sorts), all three recovery_required; a slot whose
// record cannot be read (the first of `unreadable_slots`: its reason with its
// own code, as listing the completed slots gives it, such as integrity_mismatch
// "{} is a symbolic link, and the provider's own storage is never reached
// through one" or state_unavailable "{} does not parse as a backup record",
// followed by "; run recover-operation to move the slot aside"). A journal
// that cannot be read refuses with its own error, a link in its place with
// linked_record_error.
Result<void> require_no_pending_recovery(std::string_view control_directory, std::string_view transaction_path,
                                         const std::vector<std::string>& incomplete_slots,
                                         const std::vector<UnreadableSlot>& unreadable_slots);

// The guard for the target at `location`: its journal, transaction
// directory, incomplete and unreadable slots as above, then a link in place
// of the provider state file (linked_record_error). Reads only; a change
// calls it before its first effect.
ProtocolResult<void> require_target_recovered(const HarnessDescriptor& descriptor, const PoolLocation& location);

}  // namespace tolo
