#pragma once
// The remove that leaves files behind: a bundle can declare files that stay
// in the target after the provider's own files are withdrawn, as bytes the
// provider no longer owns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/bundle/declared_files.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// Withdraws every recorded written path, then writes each surviving file in
// path order by atomic replacement (never through a link) and gives it
// exactly its declared mode; the provider records none of them. A file the
// written-fields record enters as unproven is left as it is, neither
// withdrawn nor written over; those are returned, in recorded order.
// "cannot set the mode of {}" (provider_unavailable) when a mode cannot be
// set. `recorded`: the written paths the provider state records, as the
// command read it.
ProtocolResult<std::vector<std::string>> set_written_modes(const HarnessDescriptor& descriptor,
                                                           const ResolvedTarget& target,
                                                           const std::vector<std::string>& recorded,
                                                           const DeclaredFileSet& surviving);

}  // namespace tolo
