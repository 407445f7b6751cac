#pragma once
// Finding the setup catalog the maintenance commands read: a directory named
// by the catalog variable, else a setups/tolo directory beside the program
// or in the working directory, else a private copy of the compiled-in
// catalog unpacked under the temporary directory.

#include <optional>
#include <string>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/setup_catalog/setup_catalog.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The provider id in upper case: "TOLO-SETUP-SYSTEM".
std::string uppercase_program_name(const HarnessDescriptor& descriptor);

// The upper-case name with "_" for "-": "TOLO_SETUP_SYSTEM"; the catalog
// variable is this followed by "_SETUP_CATALOG".
std::string catalog_variable_stem(const HarnessDescriptor& descriptor);
std::string setup_catalog_variable(const HarnessDescriptor& descriptor);

// What the search looks at, gathered from the process by
// locate_setup_catalog() and given explicitly by tests.
struct CatalogSearch {
  std::optional<std::string> variable;           // the catalog variable's value, when set
  std::optional<std::string> executable;         // the running program's path, when known
  std::optional<std::string> working_directory;  // when it can be read
  std::optional<std::string> temporary_base;     // TMPDIR, when set and not empty
};

CatalogSearch process_catalog_search(const HarnessDescriptor& descriptor);

// The first of `candidates` (each a directory to be, "…/setups/tolo") that is
// a directory holding at least one setup directory with a regular
// "setup.json". Unreadable candidates and entries are passed over.
std::optional<std::string> first_catalog_candidate(const std::vector<std::string>& candidates);

// The catalog on disk the search finds: the directory the variable names,
// else the first qualifying candidate. None when the compiled-in catalog
// stands in: the variable names anything but a directory, or, with no
// usable variable, no candidate qualifies.
std::optional<std::string> find_catalog_directory(const HarnessDescriptor& descriptor, const CatalogSearch& search);

// The catalog for this invocation. A variable naming a directory wins
// outright; a variable naming anything else skips the search beside the
// program and unpacks the compiled-in catalog. When the compiled-in catalog
// cannot be unpacked: "no setup catalog was found; point {}_SETUP_CATALOG at
// one, or run from a tree that ships {}/; the compiled-in catalog could not
// be unpacked: {path}: {cause}" (provider_unavailable).
ProtocolResult<SetupCatalog> locate_setup_catalog(const HarnessDescriptor& descriptor, const CatalogSearch& search);
ProtocolResult<SetupCatalog> locate_setup_catalog(const HarnessDescriptor& descriptor);

}  // namespace tolo
