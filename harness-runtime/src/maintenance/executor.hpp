#pragma once
// The maintenance executor: runs one command a person typed and prints its
// report lines on standard output as it proceeds.

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/argv/maintenance_command.hpp"

namespace tolo {

ProtocolResult<void> run_maintenance_command(const HarnessDescriptor& descriptor, const MaintenanceCommand& command);

}  // namespace tolo
