#pragma once
// software: the versions of the agent's program installed under a prefix,
// the one the prefix's command runs, and a software operation left pending
// there with its way out. Reads only, takes no lock, and succeeds whatever
// it finds; the prefix, which must be absolute, is shown as typed.

#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

ProtocolResult<void> report_installed_software(const HarnessDescriptor& descriptor, std::string_view prefix);

}  // namespace tolo
