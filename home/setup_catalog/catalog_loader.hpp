#pragma once
// Reading every setup of a located catalog: each manifest checked against
// its directory, each home tree counted and digested. One bad setup makes
// the whole catalog unreadable, so a listing never quietly omits a setup.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "home/setup_catalog/setup_catalog.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The setups of the catalog in ascending bytewise order of their ids. An
// absent catalog directory holds no setups. Top-level entries that are not
// directories are passed over; a symbolic link among them is refused.
// Every refusal is provider_unavailable and names the path at fault.
ProtocolResult<std::vector<CatalogSetup>> load_setup_catalog(const SetupCatalog& catalog);

// The manifest `text` of the setup directory `name`, parsed and checked as
// loading checks it: "{} does not parse: {}", "{} is schema {} and this
// build writes {}", "{} declares id {} but sits in {}", each naming the
// manifest as `shown_path`.
ProtocolResult<SetupManifest> check_setup_manifest(std::string_view text, std::string_view name,
                                                   std::string_view shown_path);

// The number of files beneath a setup's home tree (saturating). Nothing is
// followed: a symbolic link, or anything neither a regular file nor a
// directory, is refused, so the tree's files are exactly what a target gets.
ProtocolResult<std::uint64_t> list_catalog_tree(const std::string& home_path);

// Ascending bytewise order of the setups' ids, equal ids keeping their order.
void sort_catalog_setups(std::vector<CatalogSetup>& setups);

}  // namespace tolo
