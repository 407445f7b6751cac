#include "tolo-setup-system/src/main/embedded_catalogs.hpp"

namespace tolo {

// Filled in by the generated catalog sources once the catalogs are built.
std::span<const EmbeddedFile> embedded_setup_catalog() { return {}; }

const ReleaseCatalog& embedded_release_catalog() {
  static const ReleaseCatalog catalog{"tolo", AgentRelease{"1.2.0", "tolo", {}}, AgentRelease{"1.0.0", "tolo", {}}};
  return catalog;
}

}  // namespace tolo
