#pragma once
// The provider state an apply would leave in a scratch target.

#include <string>
#include <vector>

#include "home/provider_state/provider_state.hpp"
#include "support/scratch.hpp"

namespace tolo::test {

// A current state as an apply by this provider would record it for the
// target at `canonical_target`, with the given written paths.
ProviderState managed_state(const std::string& canonical_target, std::vector<std::string> written_paths);
// Writes it as the target's state file.
void write_state_file(const Scratch& target, const ProviderState& state);
// The written paths the state in `target` records, as a command reads them.
std::vector<std::string> recorded_in(const Scratch& target);

}  // namespace tolo::test
