#pragma once
// What `list` shows of the catalog's setups, read without unpacking the
// compiled-in catalog: its manifests, file counts and definition digests are
// all in the program's own bytes, and only the commands that write a setup's
// files into a target need them on disk.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "home/setup_catalog/catalog_locator.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {

struct SetupSummary {
  std::string id;
  std::string description;
  std::uint64_t file_count = 0;  // files in the home tree
  DigestText definition_digest;  // the tree digest of the whole home tree
};

// The setups of the catalog the search finds, in ascending id order, each
// as load_setup_catalog reads it, with its refusals. When the compiled-in
// catalog stands in it is read where it lies in memory: nothing is written
// and the temporary directory is not looked at.
ProtocolResult<std::vector<SetupSummary>> summarise_setup_catalog(const HarnessDescriptor& descriptor,
                                                                  const CatalogSearch& search);
ProtocolResult<std::vector<SetupSummary>> summarise_setup_catalog(const HarnessDescriptor& descriptor);

// The compiled-in `files` as load_setup_catalog reads them once unpacked:
// the same setups, manifest checks, file counts and definition digests (an
// unpacked file is never executable). Refusals name paths relative to the
// catalog root.
ProtocolResult<std::vector<SetupSummary>> summarise_embedded_catalog(std::span<const EmbeddedFile> files);

}  // namespace tolo
