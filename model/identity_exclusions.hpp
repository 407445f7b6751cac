#pragma once
// The top-level names every target digest of apply and recovery leaves out:
// the provider's own state file and the agent's private files, which change
// without the provider and must never count as drift.

#include <string>
#include <vector>

#include "model/harness_descriptor.hpp"

namespace tolo {

// The descriptor's state file name, then its private names, in order.
std::vector<std::string> target_identity_exclusions(const HarnessDescriptor& descriptor);

}  // namespace tolo
