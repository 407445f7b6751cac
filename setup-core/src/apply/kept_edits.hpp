#pragma once
// What recovery keeps before it puts an interrupted backup-path change back:
// after a crash the user may have edited a file the change was writing, or
// made one where it created or removed one. Putting the slot's file back
// over it, or withdrawing what the change created, would drop those bytes,
// which nobody else has: each file at a path recovery is about to write or
// withdraw whose bytes are neither what the slot holds there nor a file the
// change placed (its notes, journal.hpp) is moved into the backup archive
// first, as recovery keeps everything it sets aside.

#include <optional>
#include <string>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo {

// For the prepared `journal`, when it carries its undo notes and the restore
// from its slot would not be refused (nothing is looked at otherwise: a
// created path that is no clean relative path within the provider's
// namespaces, a slot whose saved provider state belongs to another target,
// a native surface that differs from the slot's): each regular file at a path of an owned-path slot's
// payload whose bytes differ from the payload's, or, for a native slot, in
// the native file set of `scope` unless the snapshot holds the same bytes at
// its path, and each regular file at or beneath a path the change created,
// unless the notes prove it a file the change placed, is moved into the
// pool's quarantine,
// then the quarantine and each directory it left are flushed. Each moved
// file is appended to `kept` as it goes, so that a failure after some
// says which; a failed look or move is the error, named with its path.
ProtocolResult<void> keep_edits_over_change(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                            const Journal& journal, std::optional<TargetScope> scope,
                                            std::vector<SetAsideRecord>& kept);

// The answer's detail when files were kept: "the target was put back from
// {slot} as the interrupted {operation} found it; {path} held bytes that
// neither {slot} nor that {operation} wrote, kept in the backup archive as
// {moved_to}", one such part per file.
std::string kept_edits_detail(const Journal& journal, const std::vector<SetAsideRecord>& kept);

}  // namespace tolo
