#pragma once
// The native inventory of a backup-path apply: the paths its capture copies
// and protects, by the kind of effect the admitted plan carries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// What the inventory needs to know of a plan's effect. The apply maps its
// plan effect onto one of these kinds.
struct InventoryEffect {
  enum class Kind : std::uint8_t {
    reset,          // every managed name goes
    catalog_setup,  // install of a catalog setup: `setup_home_tree`
    bundle,         // install of a bundle: `declared_paths`
    capture_only,   // the backup operation
    other,
  };
  Kind kind = Kind::other;
  std::string setup_home_tree;              // the setup's home tree directory
  std::vector<std::string> declared_paths;  // the bundle's declared file paths
};

// reset: the scope's managed names, as they are. A catalog setup or a bundle:
// the owned paths plus each top-level setup entry / declared path that exists
// in the home, sorted. Capture only with no owned paths: the native paths
// present when the home has no state file at all, else nothing. Anything
// else: the owned paths as given.
ProtocolResult<std::vector<std::string>> collect_native_inventory(const HarnessDescriptor& descriptor,
                                                                  std::string_view home,
                                                                  std::optional<TargetScope> scope,
                                                                  const std::vector<std::string>& owned_paths,
                                                                  const InventoryEffect& effect);

}  // namespace tolo
