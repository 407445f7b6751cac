#pragma once
// The catalogs compiled into the program: the setup catalog's files and the
// release catalog of the agent's program.

#include <span>

#include "harness-runtime/src/facts/harness_descriptor.hpp"

namespace tolo {

std::span<const EmbeddedFile> embedded_setup_catalog();
const ReleaseCatalog& embedded_release_catalog();

}  // namespace tolo
