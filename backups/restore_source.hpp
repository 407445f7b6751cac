#pragma once
// Choosing the slot a restore reads from and proving it whole before
// anything is written. Both only read.

#include <cstdint>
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

// The newest completed slot of `pool` whose payload holds a regular file at
// `path` (relative to the target root) that the written paths its record
// kept did not name: the file as it was before this provider wrote into it.
// None when no slot does, or the slots cannot be read.
std::optional<std::string> slot_before_provider_wrote(const HarnessDescriptor& descriptor, std::string_view pool,
                                                      std::string_view path);

// What stands at the name of one slot, seen without following a link: what
// recovery of a prepared journal needs to tell the slot it names gone from
// one it cannot see and from something else in its place.
struct SlotStanding {
  enum class Kind : std::uint8_t {
    completed,  // a directory with an entry named "slot.json" (reading the record judges it)
    absent,     // nothing: the pool's listing, read whole, holds no entry of that name
    linked,     // a symbolic link stands at the name
    replaced,   // something else stands at the name
    unseen,     // a call on the way failed, which proves nothing either way
  };
  Kind kind = Kind::completed;
  std::string path;  // the slot's path
  // linked and replaced: what stands there ("a symbolic link to {text}", "a
  // file", "a FIFO", "a socket", "a device file", "a directory that holds
  // no slot.json"); unseen: the failed call's path and system error.
  std::string what;
};

// Looks at the slot `ref` of `pool`: the pool opened without following a
// link, the name looked up without following one, and for a directory its
// "slot.json" likewise. A pool that is not there holds no slot. Only reads.
SlotStanding look_at_slot(std::string_view pool, std::string_view ref);
// The same beneath the control directory the caller holds open at
// `control_fd`: its pool opened there, never by `pool`, which names it.
SlotStanding look_at_slot_beneath(int control_fd, std::string_view pool, std::string_view ref);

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
