#pragma once
// rollback --to V --prefix P: re-exposes an installed version of the
// agent's program and reports the change.

#include <optional>
#include <string>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

ProtocolResult<void> roll_back_software(const HarnessDescriptor& descriptor, const std::string& prefix,
                                        const std::optional<std::string>& to);

}  // namespace tolo
