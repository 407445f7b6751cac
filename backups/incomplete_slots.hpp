#pragma once
// Incomplete captures: slot directories without a record, left by a capture
// that stopped before its end. They may hold part of a target's content, so
// they are never deleted: recovery moves them into the pool's quarantine
// directory "incomplete", where they no longer block planning or applying.
// A slot whose record cannot be read (damaged, or reached through a link)
// would block every listing of the pool just as hard; recovery moves it
// there too, with everything in it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::string_view kQuarantineName = "incomplete";

// The slot directories whose listing, read whole without following a link,
// holds no "slot.json" (or one that is a link to nothing), sorted by path,
// which is oldest slot first. A slot that is itself a link is not
// incomplete but unreadable. A slot that cannot be opened or listed is the
// error, since a failed call proves nothing: state_unavailable "cannot read
// {path}: {system error}", here and wherever slots are sorted by what their
// record is.
Result<std::vector<std::string>> list_incomplete_slots(std::string_view pool);
// The same beneath the pool the caller holds open at `pool_fd`.
Result<std::vector<std::string>> list_incomplete_slots_at(int pool_fd, std::string_view pool);

// A slot whose record cannot be read, and why: the slot is itself a link
// (storage_link_error; never followed, so never read or completed either),
// or its "slot.json" is there but read_slot_record refuses it.
struct UnreadableSlot {
  std::string path;
  ProviderError reason;
};

// The slots whose record cannot be read for damage it proves
// (proves_damage), sorted by path, which is oldest slot first; a record
// that could not be read this time is the error. Any one of them fails every listing of the pool's completed
// slots, the pruning after a capture included, so it blocks a change as an
// incomplete slot does until recovery moves it aside
// (set_aside_unusable_slots). Listed beneath the pool the caller holds open
// at `pool_fd`; `pool` only names it.
Result<std::vector<UnreadableSlot>> list_unreadable_slots_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                             std::string_view pool);

// Why the record of the one slot at `slot` cannot be read, judged as
// list_unreadable_slots_at judges each; none when it can, or when the slot
// holds none. A failed call on the way, which proves nothing, is the error.
Result<std::optional<ProviderError>> unreadable_slot_reason(const HarnessDescriptor& descriptor,
                                                            const std::string& slot);

// Moves every incomplete slot, oldest first, to "incomplete/{slot}-{k}" with
// the smallest k from 0 not yet taken there, and gives how many moved. With
// none, nothing is created. state_unavailable "cannot create incomplete
// capture archive; {path}: {system error}" (or, when something else stands
// at "incomplete", "...; {path} is {what}, not a directory: move it away,
// and the command can be run again") or "cannot quarantine incomplete
// capture; {path}: {system error}"; slots moved before a failure stay moved.
Result<std::size_t> quarantine_incomplete_captures(std::string_view pool);

// A slot recovery moved out of the pool's slot namespace.
struct SetAsideSlot {
  std::string name;      // the slot's name, a BackupRef
  std::string moved_to;  // its path in the quarantine directory
  // Why its record cannot be read; none for an incomplete capture.
  std::optional<std::string> unreadable;
};

// Moves the incomplete slots and the completed slots whose record cannot
// be read (read_slot_record fails, or the slot is a link, which is moved
// itself and never followed) into the quarantine, oldest first and named
// as above. Nothing is deleted. Failures as quarantine_incomplete_captures.
Result<std::vector<SetAsideSlot>> set_aside_unusable_slots(const HarnessDescriptor& descriptor, std::string_view pool);

// One of the provider's own records found to be a symbolic link, moved
// aside itself, never followed.
struct SetAsideRecord {
  std::string path;      // where the link stood
  std::string moved_to;  // its path in the quarantine directory
  std::string reason;    // why it could not be read
};

// Moves each of `records` (absolute paths of single files the provider
// reads, such as the journal) that is a symbolic link into the pool's
// quarantine as "{name}-{k}", named as the slots are; anything else there,
// or nothing, is left alone. state_unavailable "cannot create incomplete
// capture archive" or "cannot move {} aside"; records moved before a failure
// stay moved.
Result<std::vector<SetAsideRecord>> set_aside_linked_records(std::string_view pool,
                                                             const std::vector<std::string>& records);

// Moves each of `records` (absolute paths of the provider's own files or
// their staging names) where anything but a regular file stands: a link
// (itself, never followed), a directory (with everything in it), a FIFO or
// other special file. Each is moved into the pool's quarantine, named as
// above, with why ("{path} is a directory", "... is not a regular file", or
// the link's storage_link_error); nothing, or a regular file, is left alone.
// Failures as set_aside_linked_records.
Result<std::vector<SetAsideRecord>> set_aside_irregular_records(std::string_view pool,
                                                                const std::vector<std::string>& records);

// Moves the entry at `path` (an absolute path of one of the provider's own
// records that cannot serve, whatever stands there: a link is moved itself,
// a directory with everything in it) into the pool's quarantine, named as
// above (after `kept_as` instead of its own name when given), with `reason`
// saying why. None when nothing stands there. Failures as
// set_aside_linked_records.
Result<std::optional<SetAsideRecord>> set_aside_record(std::string_view pool, const std::string& path,
                                                       std::string reason, std::string_view kept_as = {});

// The same, with `replacement` (mode 0600) put in the record's place in the
// same step, so that no crash leaves its name empty: the replacement is
// written whole and flushed under the quarantine name first, then the two
// entries are exchanged and both directories flushed. A crash before the
// exchange leaves the record as it was, and a sound copy of the replacement
// in the quarantine. On a filesystem that cannot exchange, the record is
// linked into the quarantine and kept there durably before the replacement
// is published over its name (a directory, which cannot be linked, is moved
// aside first, so that only there a crash between the two leaves the name
// empty). None (and
// nothing written) when nothing stands at `path`. Failures as
// set_aside_record, and "cannot flush directory {}: {}".
Result<std::optional<SetAsideRecord>> replace_record_setting_aside(std::string_view pool, const std::string& path,
                                                                   std::string_view replacement, std::string reason);

}  // namespace tolo
