#pragma once
// Putting a target back exactly as an interrupted backup-path change found
// it, from what the change left for that purpose: its backup slot's
// payload, and the undo notes of its journal (the paths it created where
// nothing stood, the written-fields record before it).

#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// Removes each created path from the target, whole and without following a
// link, never one of the agent's private names. Every path must be a clean
// relative path within the namespaces the provider writes, else
// integrity_mismatch "invalid relative path in a durable record: {}" before
// anything is removed.
ProtocolResult<void> withdraw_created_paths(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                            const std::vector<std::string>& created);

// Copies every entry of an owned-path payload over the target, bytes and
// permission bits exactly, never through a link. Unlike a restore, nothing
// is merged or carried over: the payload is the target's own earlier
// content.
ProtocolResult<void> copy_payload_exactly(const ResolvedTarget& target, std::string_view payload);

// Puts the written-fields record and what it keeps beside it back to
// `fields`, deleting both when empty. Its paths are checked as a record
// read from disk would be.
ProtocolResult<void> restore_written_fields(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                            const WrittenFields& fields);

// A change killed between writing a staging file and renaming it leaves the
// staging file beside the file it was to replace. Removes the staging
// sibling of each of `relative_paths` (a regular file only, never through a
// link). A call that fails is named with the path it was given, never
// taken for no leftover; the looks all come before the first removal.
Result<void> remove_staging_leftovers(std::string_view root, const std::vector<std::string>& relative_paths);

}  // namespace tolo
