#pragma once
// list: the setups of the catalog, each with its wrapped description, its
// file count and its short definition digest.

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

ProtocolResult<void> report_setup_catalog(const HarnessDescriptor& descriptor);

}  // namespace tolo
