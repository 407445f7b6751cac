#pragma once
// Choosing the slot a restore reads from and proving it whole before
// anything is written. Both only read.

#include <optional>
#include <string>
#include <string_view>

#include "backups/slot_record.hpp"
#include "storage/digest/digest.hpp"
#include "platform/errors.hpp"

namespace tolo {

// With a reference: the completed slot of that name, else provider_unavailable
// "{} is not a completed backup of this target". Without one: the newest
// completed slot, else "this target has no backup to restore".
ProtocolResult<SlotRecord> select_restore_backup(const HarnessDescriptor& descriptor, std::string_view pool, std::optional<std::string_view> backup_ref);

// The path of the slot's "payload" once the slot is proved completed, its
// record names this slot, and (for a native backup) the payload still matches
// the recorded snapshot. integrity_mismatch "backup {} is absent or
// incomplete", "backup completion record is absent", "backup reference does
// not match its slot", storage_link_error for a link on the way to the record
// or the payload, or the snapshot check's own failure. Every reader of the
// payload refuses a link inside it.
Result<std::string> open_completed_slot_payload(const HarnessDescriptor& descriptor, std::string_view pool, std::string_view backup_ref);

// The digest the target will have over what a restore from the slot
// rewrites: every file of a schema 1 payload, or the recorded previous
// written paths of a native slot (read from the payload's entry named like
// the target when the snapshot's base is the target's parent). The provider
// state file and the private names are left out.
ProtocolResult<DigestText> measure_restore_scope(const HarnessDescriptor& descriptor, std::string_view payload, const SlotRecord& record,
                                                 std::string_view target_root);

// Recovery's refusal when the provider state file, absent before the
// interrupted change, cannot be removed: recovery_required "cannot restore
// absent provider metadata: {}" with the system error's text.
ProtocolError absent_provider_metadata_error(int err);

}  // namespace tolo
