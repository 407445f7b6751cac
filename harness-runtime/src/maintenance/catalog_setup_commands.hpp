#pragma once
// install, select and reinstall: write a setup of the provider's own catalog
// into a target through the change transaction, and report what it did.

#include <optional>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "home/provider_state/state_building.hpp"
#include "home/setup_catalog/setup_catalog.hpp"
#include "provider-v3/src/argv/maintenance_command.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The facts a provider state records for a catalog setup: its components'
// stable ids in manifest order, its catalog id as the setup id (not the
// manifest's own stable id, so that reinstall finds it again by that id),
// its definition digest, and the manifest's version and passport digest
// when it has them. No written paths: the apply adds those.
AppliedSetupFacts catalog_setup_facts(const CatalogSetup& setup);

// Finds the setup `name` (byte for byte) in the catalog, checks its payload
// against the surface the provider owns and applies it with `operation`
// (install, or replace for select and reinstall). The report names the
// setup and the target as typed. `way_out` follows the refusal of a name
// the catalog lacks.
ProtocolResult<void> apply_catalog_setup(const HarnessDescriptor& descriptor, std::string_view target,
                                         std::string_view name, Operation operation,
                                         const std::optional<Clause>& way_out = std::nullopt);

ProtocolResult<void> install_setup(const HarnessDescriptor& descriptor, const maintenance::Install& command);
ProtocolResult<void> select_setup(const HarnessDescriptor& descriptor, const maintenance::Select& command);

// Applies again, as a replace, the catalog setup the target's provider
// state names.
ProtocolResult<void> reinstall_setup(const HarnessDescriptor& descriptor, const maintenance::Reinstall& command);

}  // namespace tolo
