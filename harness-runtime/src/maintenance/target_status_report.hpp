#pragma once
// status: the target's identity over what this provider recorded writing,
// the recorded setup and operation, whether the target drifted since, and
// how many backups it holds. Reads only: no lock, nothing created.

#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

ProtocolResult<void> report_target_status(const HarnessDescriptor& descriptor, std::string_view target);

}  // namespace tolo
