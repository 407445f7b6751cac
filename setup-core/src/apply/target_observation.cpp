/*
 * Measures a target in steps that feed one another: the recorded paths and the capture check
 * settle which paths are owned, and those are what gets digested. The state comes in from outside:
 * read_target_state supplies it, and observe_target works on that one value throughout. The first
 * step that fails returns its error, with no partial observation.
 */
#include "setup-core/src/apply/target_observation.hpp"

#include <sys/stat.h>

#include "backups/capture_mode.hpp"
#include "home/provider_state/recorded_paths.hpp"
#include "model/identity_exclusions.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

ProtocolResult<LoadedProviderState> read_target_state(const HarnessDescriptor& descriptor,
                                                      const ResolvedTarget& target, ProviderRecords& records) {
  auto state = records.state();
  if (!state) {
    const std::string path = join_path(target.canonical_path, descriptor.state_file);
    struct stat st {};
    // Looked at only once the read has failed, so a link changes which error is given, never
    // whether there is one. If this stat fails too, the read's own error stands.
    if (stat_held_path(path, st, false) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(to_protocol_error(linked_record_error(path, target.canonical_path)));
    return std::unexpected(to_protocol_error(std::move(state).error()));
  }
  return **state;
}

ProtocolResult<TargetObservation> observe_target(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                 LoadedProviderState state, const ObservationRequest& request) {
  const std::string& root = target.canonical_path;
  TargetObservation seen;
  seen.recorded = TOLO_TRY(recorded_written_paths(descriptor, state, root, request.scope));
  seen.capture = TOLO_TRY(check_capture_mode(descriptor, root, request.scope, request.operation,
                                             request.capture_mode, request.pool, request.restore_ref));
  // The capture check has to come first: when it yields a capture, resolve_owned_paths is not
  // called and cannot refuse.
  seen.owned = seen.capture ? seen.recorded
                            : TOLO_TRY(resolve_owned_paths(descriptor, state, root, request.scope, seen.recorded,
                                                           request.operation));
  seen.expected_target_digest =
      TOLO_TRY_PROTOCOL(digest_directory_tree(target, seen.owned, target_identity_exclusions(descriptor), &seen.files,
                                             &seen.links));
  // Moved last, because the calls above still read `state`.
  seen.state = std::move(state);
  return seen;
}

}  // namespace tolo
