#pragma once
// What an interrupted backup-path change left standing once its backup slot
// is gone and the target can no longer be put back: looked at, path by path,
// before recovery moves the journal aside and answers, so that the answer
// says what is true of each file rather than what a whole change would
// leave. The slots that still hold a copy of what was lost are named with
// the restore that gives it back, and the staging files the change left
// beside its paths, which may hold the only copy of the user's bytes, are
// kept in the backup archive instead of being dropped by the next change.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo {

// "A", "A and B", "A, B and C".
std::string conjoined(const std::vector<std::string>& parts);

struct LeftStanding {
  // The journal says what stood before the change (prior_contents); else
  // nothing below is known.
  bool known = false;
  // The paths that stood before the change, by what stands there now: the
  // same content, other content (the change's), nothing. Then the paths the
  // change was to create where nothing stood that stand now (new too).
  std::vector<std::string> old_content;
  std::vector<std::string> new_content;
  std::vector<std::string> absent;
  // Each completed slot, newest first, that is the newest to hold a copy
  // of a path of new_content or absent that stood before, with those paths;
  // then the paths that no slot holds.
  struct HeldIn {
    std::string backup_ref;
    std::string operation_id;
    std::string operation;
    std::vector<std::string> paths;
  };
  std::vector<HeldIn> held_in;
  std::vector<std::string> unheld;
};

// Looks at each path the prepared `journal` names (prior_contents and
// created_paths; a path that is not a clean relative path within the
// provider's namespaces is passed over) in the target, and at the pool's
// completed slots. A look that fails is the error, state_unavailable
// "cannot read {path}: {system error}; the journal was left as it was, and
// recover-operation --target {T} --json can be run again" (or the pool's
// listing's own), and nothing is moved.
ProtocolResult<LeftStanding> look_at_left_standing(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                   const Journal& journal);

// The answer's words for it, following "the target stands as the interrupted
// {operation} left it": ": {paths} hold(s) {its|their} old content; {paths}
// hold(s) new content; {paths} is|are absent; {slot}, taken before operation
// {id} ({operation}), holds {paths}: restore --backup {slot} --target {T}
// gives it|them back as it|they stood then; no backup holds {paths}", each
// part only when it names anything (nothing at all when nothing does). When
// the journal does not say what stood before: "; the journal does not say
// what the files held before it, so which hold their old content is not
// known".
std::string left_standing_text(const LeftStanding& standing, std::string_view target_root);

// Moves the staging files (regular files of the staging form) the change
// left beside each path the journal names, and at any depth beneath a named
// directory, into the pool's quarantine, each never through a link; the
// reason of each: "a staging file the interrupted {operation} left, which
// may hold the only copy of the user's bytes". Failures as
// set_aside_record or as above, followed by the same way out; files moved
// before a failure stay moved.
ProtocolResult<std::vector<SetAsideRecord>> keep_staging_leftovers(const HarnessDescriptor& descriptor,
                                                                  const PoolLocation& location,
                                                                  const Journal& journal);

}  // namespace tolo
