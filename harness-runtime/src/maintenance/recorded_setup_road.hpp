#pragma once
// What puts back the setup a provider state records, as status and diff
// name it: reinstall reads its setup from the catalog by the recorded id, so
// it puts back only a setup the catalog holds; a bundle's setup comes back
// only with that bundle, which this human surface never takes, and a setup
// recorded by id alone (an adopted stamp's) that the catalog lacks comes
// back by no command.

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
    // `remove`, then the forward install of the recorded bundle, written out
    // in `commands`: what puts back a bundle whose forward install
    // contributed keys to files of the user's
    removed_then_bundle,
    none,       // the state names no setup: nothing re-applies it
    unshipped,  // the recorded id names no setup of the catalog: nothing re-applies it
  };
  Kind kind = Kind::reinstall;
  std::string commands;
};

// The road for `state` under the target `root`.
ProtocolResult<RecordedSetupRoad> recorded_setup_road(const HarnessDescriptor& descriptor, std::string_view root,
                                                      const ProviderState& state);

}  // namespace tolo
