#pragma once
// restore and remove: put a target back to a backup slot, or take away what
// the provider wrote, through the change transaction.

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/argv/maintenance_command.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Restores the named completed slot, or the newest one.
ProtocolResult<void> restore_target(const HarnessDescriptor& descriptor, const maintenance::Restore& command);

// Withdraws the files the provider state records. A target without a
// current provider state has nothing of this provider's to remove: the
// command says so and changes nothing.
ProtocolResult<void> remove_setup(const HarnessDescriptor& descriptor, const maintenance::Remove& command);

}  // namespace tolo
