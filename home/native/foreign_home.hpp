#pragma once
// Telling this product's configuration home from one of its forked edition,
// so that a mistyped --target is refused instead of configured.

#include <optional>
#include <string_view>

#include "home/provider_state/state_file.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Refuses (unsupported_native_surface) a home that holds a forked edition's
// marker files and none of this product's own names for the scope, unless
// it carries a current provider state file: a home this provider manages is
// never foreign. `state` is the home's provider state as the command read
// it. Writes nothing.
ProtocolResult<void> detect_foreign_home(const HarnessDescriptor& descriptor, const LoadedProviderState& state,
                                         std::string_view home, std::optional<TargetScope> scope);

}  // namespace tolo
