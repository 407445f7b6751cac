#pragma once
// Choosing a release of the agent's program from the compiled-in release
// catalog, and the build of a release for a platform. The catalog itself is
// plain data (ReleaseCatalog in the descriptor); these lookups are what the
// software plans and reports ask of it.

#include <optional>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The release to install: the current one when no version is asked for,
// else the release whose version equals the text byte for byte. Any other
// text is refused (unsupported_operation) rather than answered with a
// release that was not asked for.
ProtocolResult<AgentRelease> select_release_version(const ReleaseCatalog& catalog,
                                                    std::optional<std::string_view> requested);

// The first build of `release` for "{os}/{arch}". None: unsupported_architecture
// when the release has builds for the os, else unsupported_platform; the
// message lists every platform the release publishes.
Result<ReleaseBuild> find_release_build(const AgentRelease& release, std::string_view os, std::string_view arch);

// The executable's path inside the archive of the build for the platform.
// Without such a build, that of the release's first build, or the command
// name when the release has no builds at all.
std::string_view release_build_entry_point(const AgentRelease& release, std::string_view os, std::string_view arch);

}  // namespace tolo
