#pragma once
// backups: the completed slots of a target's pool, newest first, with the
// one a restore takes by default, each slot's hold reason, and what change
// each capture preceded. Reads only; an absent pool has no backups.

#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

ProtocolResult<void> report_backups(const HarnessDescriptor& descriptor, std::string_view target);

}  // namespace tolo
