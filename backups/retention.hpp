#pragma once
// Retention: after every completed capture the pool keeps its ten newest
// unheld completed slots and removes the older unheld ones. Held slots,
// incomplete slots and entries that are no slot are never touched.

#include <optional>

#include "backups/backup_pool.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Prunes the pool down to `retention_bound` unheld completed slots, removing
// from newer to older. A slot is held while its "HELD" is a regular file
// (links followed). `spared` is left in place and uncounted as a held slot
// would be: a restore's source, which the change reads after its capture.
// state_unavailable "cannot prune {}" at the first slot that cannot be
// removed; slots removed before it stay removed. Runs only inside a capture,
// under the target lock.
// `written`, the slot whose record the capture has just written, is known
// completed and its record not read again.
Result<void> prune_pool(const HarnessDescriptor& descriptor, const BackupPool& pool,
                        const std::optional<BackupRef>& spared = std::nullopt,
                        const std::optional<BackupRef>& written = std::nullopt);

}  // namespace tolo
