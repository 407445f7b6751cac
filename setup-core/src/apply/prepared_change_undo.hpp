#pragma once
// Undoing a prepared backup-path change: the target's content, the
// predecessor's stamp and the provider state put back from the backup slot
// the change's journal names. Shared by recovery and by the apply, which
// undoes a change whose effect failed before it answered.

#include <optional>

#include "backups/pool_location.hpp"
#include "model/backup_ref.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo {

// Puts the target back as the prepared `journal`'s change found it: the
// content from the slot the journal names (with the undo notes when the
// journal carries them), the predecessor's stamp, the provider state. The
// journal itself is left for the caller to clear. Gives the slot's
// reference. Recovery uses it for a journal it finds; the apply uses it to
// undo a change whose effect failed before answering.
ProtocolResult<BackupRef> put_back_prepared_change(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                   const Journal& journal, std::optional<TargetScope> scope);

}  // namespace tolo
