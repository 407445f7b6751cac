#pragma once
// diff: whether the target still matches the identity recorded when this
// provider last applied a setup, and, when it does not, which of the
// provider's namespaces are present. Reads only.

#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

ProtocolResult<void> report_target_diff(const HarnessDescriptor& descriptor, std::string_view target);

}  // namespace tolo
