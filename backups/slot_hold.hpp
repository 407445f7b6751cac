#pragma once
// Holding a completed slot exempts it from retention until it is released.
// The hold is the regular file "HELD" in the slot directory; its text is the
// reason listings show.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/backup_ref.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kHoldMarkerName = "HELD";

// The reason stored when hold is given none, and shown when a held slot's
// reason is empty or cannot be found: "no reason recorded".
std::string_view default_hold_reason();

struct HeldSlot {
  BackupRef backup_ref;
  std::string reason;  // trimmed of Unicode white space; never empty
};

// The held completed slots of the pool the caller holds open at `pool_fd`
// (reached from the target's root down; -1 when no pool stands, and so none
// held), newest first: those whose "HELD" reads as UTF-8 text. A marker that
// cannot be read that way (a link or something else than a file there)
// still keeps the slot from pruning but is not listed. The slots are listed
// and each marker read beneath that descriptor, never by the pool's path;
// `pool` names them. Fails when listing the completed slots fails, and with
// failed_look_error (failed_read_error once opened) when a call on a marker
// fails: that proves no slot unheld.
Result<std::vector<HeldSlot>> list_held_slots_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                 std::string_view pool);

// The listed reason of one slot, beneath the pool held open at `pool_fd`;
// none when it is not held or not completed.
Result<std::optional<std::string>> find_hold_reason_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                       std::string_view pool, const BackupRef& ref);

// Holds a completed slot with `reason` written exactly as given. Gives false
// and keeps the first reason when the slot is already held. A slot without
// a record is invalid_target "{} is not a completed slot in this pool". The
// marker is written beneath the slot directory as it is opened, never by
// path, so a hold racing a prune cannot bring a removed slot back; the slot
// is opened without following a link at any component (storage_link_error).
Result<bool> hold_slot(const HarnessDescriptor& descriptor, std::string_view pool, const BackupRef& ref, std::string_view reason);
// The same beneath the pool the caller holds open at `pool_fd` (-1: no pool
// stands, so the slot is not completed); `pool` names it in messages.
Result<bool> hold_slot_at(const HarnessDescriptor& descriptor, int pool_fd, std::string_view pool,
                          const BackupRef& ref, std::string_view reason);

// Removes the slot's hold: true when a marker was removed, false when there
// was none (also for a slot that does not exist); storage_link_error for a
// link on the way; state_unavailable "cannot release {}" otherwise. Creates
// nothing.
Result<bool> release_slot(std::string_view pool, const BackupRef& ref);
// The same beneath the pool the caller holds open at `pool_fd`; `pool`
// names the marker in messages.
Result<bool> release_slot_at(int pool_fd, std::string_view pool, const BackupRef& ref);

// A slot is held only while its "HELD", links followed, is a regular file,
// as retention sees it. Anything else standing there (a directory, a special
// file, a link leading nowhere) holds nothing, yet release cannot unlink it
// and hold cannot write over it. When that is what stands at the marker of
// `ref`, gives what to say after `failure` (the hold or release it stopped):
// the marker's path with the system error, that the slot is not held and
// retention may reclaim it, and the way out, holding the slot again on
// `target` (a path shown as it is). None otherwise.
std::optional<std::string> unusable_marker_note(std::string_view pool, const BackupRef& ref,
                                                const ProviderError& failure, std::string_view target);

// The --backup argument of hold and release, checked after the completed
// slots are listed: a well-formed reference (whether the slot exists is left
// to the command), else provider_unavailable "{} is not a backup reference:
// {}". Without one, provider_unavailable "{} requires --backup <ref>; this
// target holds {}" naming the completed slots newest first, or "{} requires
// --backup <ref>, and this target has no backups".
ProtocolResult<BackupRef> require_backup_ref_argument(const HarnessDescriptor& descriptor, std::string_view pool, const std::optional<std::string>& backup,
                                                      std::string_view command);

}  // namespace tolo
