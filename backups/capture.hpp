#pragma once
// Capture: before every change the content the change may overwrite is
// copied into a new slot of the pool, so that the change can be undone from
// it. The record is written last and marks the slot completed; whatever
// fails before that leaves an incomplete slot for recovery to quarantine.
// Captures run under the target lock and never write the target.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backups/backup_pool.hpp"
#include "backups/slot_record.hpp"
#include "home/native/native_snapshot.hpp"
#include "platform/errors.hpp"
#include "storage/fs/path_parents.hpp"

namespace tolo {

// A schema 1 slot: each owned path present in the target is copied to the
// same relative path beneath the payload (files with their permission bits,
// directories whole); absent paths are captured as nothing. A path that
// cannot be examined for another reason than its absence fails the capture
// ("cannot stat {}"), as does a symbolic link at or beneath an owned path
// ("{} is a symbolic link and is not captured"). The pruning that follows
// the record spares `spared` (a restore's source, read after the capture).
// `examined`, when it holds a status for each owned path in order (taken
// without following a link, under the same lock, as refuse_linked_owned_paths
// gives them), is taken as each path's status instead of looking it up again.
Result<SlotRecord> capture_owned_paths_backup(const HarnessDescriptor& descriptor, const BackupPool& pool,
                                              std::string_view target_root, const std::vector<std::string>& owned_paths,
                                              SlotRecordInputs inputs,
                                              const std::optional<BackupRef>& spared = std::nullopt,
                                              const std::vector<EntryStatus>* examined = nullptr);

// A schema 2 slot: the members of `snapshot`, just taken of `base`, copied
// into the payload and checked against it on both sides. The slot is held
// ("preserved native setup") before its record is written, so it is never
// pruned until released. Its pruning spares `spared` too.
Result<SlotRecord> capture_native_backup(const HarnessDescriptor& descriptor, const BackupPool& pool,
                                         std::string_view base, const NativeSnapshot& snapshot,
                                         SlotRecordInputs inputs,
                                         const std::optional<BackupRef>& spared = std::nullopt);

}  // namespace tolo
