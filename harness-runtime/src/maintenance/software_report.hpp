#pragma once
// software: the versions of the agent's program installed under a prefix
// and the one the prefix's command runs. Reads only, takes no lock, and
// succeeds whatever it finds; the prefix is shown as typed.

#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

ProtocolResult<void> report_installed_software(const HarnessDescriptor& descriptor, std::string_view prefix);

}  // namespace tolo
