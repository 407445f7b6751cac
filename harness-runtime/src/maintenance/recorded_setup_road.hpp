#pragma once
// What puts back the setup a provider state records, as status and diff
// name it: reinstall reads its setup from the catalog by the recorded id, so
// it puts back only a setup that came from there; a bundle's setup comes
// back only with that bundle, which this human surface never takes.

#include <string>
#include <string_view>

#include "home/provider_state/provider_state.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

struct RecordedSetupRoad {
  enum class Kind {
    reinstall,  // the recorded id names a catalog setup
    bundle,     // the replace of the recorded bundle, written out in `commands`
    none,       // the state names no setup: nothing re-applies it
  };
  Kind kind = Kind::reinstall;
  std::string commands;
};

// The road for `state` under the target shown as `target`.
ProtocolResult<RecordedSetupRoad> recorded_setup_road(const HarnessDescriptor& descriptor, std::string_view target,
                                                      const ProviderState& state);

}  // namespace tolo
