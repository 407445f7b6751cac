/*
 * Works out which paths an operation may act on, based on the provider state found in the target.
 * The state is read and reduced to its list of written paths; no state gives an empty list, and a
 * state of another schema is refused. resolve_owned_paths then takes such a list and widens it in
 * one case only: a backup of a home without any state, where the native paths now present stand
 * in.
 */
#include "home/provider_state/recorded_paths.hpp"

#include <fmt/ranges.h>

#include "platform/unicode.hpp"
#include "home/native/native_file_set.hpp"
#include "home/provider_state/state_building.hpp"
#include "home/provider_state/state_file.hpp"

namespace tolo {

ProtocolResult<std::vector<std::string>> load_recorded_written_paths(const HarnessDescriptor& d,
                                                                     std::string_view target,
                                                                     std::optional<TargetScope> scope) {
  const LoadedProviderState loaded = TOLO_TRY_PROTOCOL(read_provider_state(d, target));
  return recorded_written_paths(d, loaded, target, scope);
}

// `target` and `scope` only shape the refusal text; the recorded list is returned whole, not
// narrowed to the scope.
ProtocolResult<std::vector<std::string>> recorded_written_paths(const HarnessDescriptor& d,
                                                                const LoadedProviderState& loaded,
                                                                std::string_view target,
                                                                std::optional<TargetScope> scope) {
  switch (loaded.kind) {
    case LoadedProviderState::Kind::absent: return std::vector<std::string>{};
    // Reads the state without a check, so the kind `current` must come with one.
    case LoadedProviderState::Kind::current: return loaded.state->written_paths;
    case LoadedProviderState::Kind::other_schema: break;
  }
  return refuse(ReasonCode::unsupported_operation,
                "an operation acts on the files this provider recorded writing, and {} holds a state file written "
                "before this build recorded them. Refused rather than widened to {} whole. Reinstall to establish "
                "a record, or point --target at this product's own configuration home.",
                lossy_utf8(target), fmt::join(scope_native_namespaces(d, scope), ", "));
}

ProtocolResult<std::vector<std::string>> resolve_owned_paths(const HarnessDescriptor& d,
                                                             const LoadedProviderState& loaded,
                                                             std::string_view target,
                                                             std::optional<TargetScope> scope,
                                                             const std::vector<std::string>& recorded,
                                                             Operation operation) {
  // A non-empty record is used as it is, and an operation other than backup keeps even an empty
  // one.
  if (!recorded.empty() || operation != Operation::backup) return recorded;
  // An empty list beside an existing state stays empty: the state file is there and names nothing,
  // so present files are not claimed.
  if (loaded.kind != LoadedProviderState::Kind::absent) return std::vector<std::string>{};
  return list_present_native_paths(d, target, scope);
}

}  // namespace tolo
