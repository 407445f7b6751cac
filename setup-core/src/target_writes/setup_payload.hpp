#pragma once
// Proving that a setup of the embedded catalog writes only within the
// native surface the provider owns, before any of it is written.

#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/setup_catalog/setup_catalog.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The files below `payload_root` (directories descended into, links
// followed), by their paths relative to the root with every "\" turned into
// "/", sorted by bytes. Every path must equal one of the descriptor's native
// namespaces or lie beneath one; the first that does not is refused with
// unsupported_native_surface "setup {} writes {}, which is outside the
// surface {} owns" (the setup id, the path and the provider id, all plain).
// Listing failures, provider_unavailable: "cannot list {}: {}",
// "{} escaped the setup payload", "{} is not representable as a path".
// Writes nothing.
ProtocolResult<std::vector<std::string>> check_setup_payload(const HarnessDescriptor& descriptor,
                                                             std::string_view setup_id,
                                                             std::string_view payload_root);

// The same for a setup of the embedded catalog: its id and its home tree.
ProtocolResult<std::vector<std::string>> check_setup_payload(const HarnessDescriptor& descriptor,
                                                             const CatalogSetup& setup);

}  // namespace tolo
