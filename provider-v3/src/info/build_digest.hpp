#pragma once
// The digest that identifies this provider's build: its identity and the
// conformance kit it was built against.

#include "model/harness_descriptor.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {

ProtocolResult<DigestText> compute_provider_build_digest(const HarnessDescriptor& descriptor);

}  // namespace tolo
