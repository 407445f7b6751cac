#pragma once
// hold and release: pin a completed backup slot against retention, or let
// it go. Neither takes the target lock nor touches the target itself.

#include "model/harness_descriptor.hpp"
#include "provider-v3/src/argv/maintenance_command.hpp"
#include "platform/errors.hpp"

namespace tolo {

// Holds the named slot with the given reason, or "no reason recorded"; a
// slot already held keeps its first reason, which the report shows.
ProtocolResult<void> hold_backup(const HarnessDescriptor& descriptor, const maintenance::Hold& command);

// Removes the named slot's hold, if it has one.
ProtocolResult<void> release_backup(const HarnessDescriptor& descriptor, const maintenance::Release& command);

}  // namespace tolo
