#pragma once
// The catalogs compiled into the program: the setup catalog's files and the
// release catalog of the agent's program. Both are defined by a source that
// the build generates from tolo-setup-system/embedded/ (cmake/embedded.cmake),
// so the catalogs are edited there, as ordinary files.

#include <span>

#include "model/harness_descriptor.hpp"

namespace tolo {

// The 26 files of the four setups, each with its path relative to the
// catalog root ("baseline/home/AGENTS.md"), in the order they are unpacked.
std::span<const EmbeddedFile> embedded_setup_catalog();
// The command "tolo", the current release and the one earlier release.
const ReleaseCatalog& embedded_release_catalog();

}  // namespace tolo
