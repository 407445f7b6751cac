#pragma once
// The footprint of a backup-path change: the files its effect is about to
// write, learnt before anything is written. What already stands at those
// paths must be in the backup slot, and what does not is named in the
// journal, so that recovery can put the target back exactly: the slot
// restores what was overwritten, the journal says what to take away.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/plan/admitted_plan.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

// The relative paths of the files the effect of `kind` writes, sorted and
// unique: a bundle's declared files, a setup's payload files, every file of
// a restore source's owned-path payload (`restore_payload`, none for a
// native source), the instruction file of a region change. Kinds that only
// withdraw or remove write none.
ProtocolResult<std::vector<std::string>> change_footprint(const HarnessDescriptor& descriptor, const ApplyKind& kind,
                                                          const std::optional<std::string>& restore_payload);

// Every file of an owned-path payload by its relative path, as a restore
// writes them: top-level files by name, everything below a top-level
// directory by its "/"-joined path; names that are not UTF-8 left out.
ProtocolResult<std::vector<std::string>> payload_file_paths(std::string_view payload);

// For each footprint path, its topmost component that does not exist in the
// target (links not followed): the entry the change creates where nothing
// stood. A path whose every component exists, or that meets something other
// than a directory on the way, creates nothing. Sorted and unique.
std::vector<std::string> paths_created_by(std::string_view target_root, const std::vector<std::string>& footprint);

// The footprint paths at which something other than a directory stands now
// (links not followed): content the change overwrites, which the capture
// must copy.
std::vector<std::string> paths_overwritten_by(std::string_view target_root, const std::vector<std::string>& footprint);

// What stands at each of `paths` (the capture's inventory) before the
// change, for the journal's prior_contents: the target's digest over that
// path alone, with the identity exclusions, for each path at which
// something stands (links not followed). A look or a digest that fails is
// the error. A path `observed` holds as a file read under the same lock is
// taken from there, not read again.
ProtocolResult<std::map<std::string, std::string>> prior_contents_of(const HarnessDescriptor& descriptor,
                                                                     const ResolvedTarget& target,
                                                                     const std::vector<std::string>& paths,
                                                                     const DigestedFiles* observed = nullptr);

}  // namespace tolo
