#pragma once
// A located setup catalog and the setups read from it. A catalog is a
// directory with one subdirectory per setup, each holding its manifest
// "setup.json" and the home tree "home" of the files it writes into a target.

#include <cstdint>
#include <memory>
#include <string>

#include "home/setup_catalog/setup_manifest.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {

// A directory unpacked from the compiled-in catalog, removed with everything
// in it (failures ignored) when the last holder lets go of it.
class TemporaryCatalogDirectory {
 public:
  explicit TemporaryCatalogDirectory(std::string path) : path_(std::move(path)) {}
  ~TemporaryCatalogDirectory();
  TemporaryCatalogDirectory(const TemporaryCatalogDirectory&) = delete;
  TemporaryCatalogDirectory& operator=(const TemporaryCatalogDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using TemporaryCatalogShare = std::shared_ptr<const TemporaryCatalogDirectory>;

struct SetupCatalog {
  std::string path;
  // Set only for an unpacked copy of the compiled-in catalog; shared by every
  // setup read from it, so the copy outlives them all.
  TemporaryCatalogShare temporary;
};

struct CatalogSetup {
  SetupManifest manifest;
  std::string home_path;               // the setup directory joined with "home"
  DigestText definition_digest;        // the tree digest of the whole home tree
  std::uint64_t file_count = 0;        // files in the home tree
  TemporaryCatalogShare catalog_share;  // keeps an unpacked catalog alive

  const std::string& id() const { return manifest.id; }
};

}  // namespace tolo
