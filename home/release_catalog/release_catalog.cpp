/*
 * Answers which release and which platform build to use, from a catalog that holds a current
 * release and at most one earlier one. Selecting a version and finding a build refuse with a list
 * of what is on offer, while the entry point lookup builds on the build search and replaces its
 * refusal with a fallback.
 */
#include "home/release_catalog/release_catalog.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tolo {

ProtocolResult<AgentRelease> select_release_version(const ReleaseCatalog& catalog,
                                                    std::optional<std::string_view> requested) {
  if (!requested) return catalog.current;
  // Versions match as exact text: a request for 1.2 is not met by 1.2.0.
  if (*requested == catalog.current.version) return catalog.current;
  if (catalog.earlier && *requested == catalog.earlier->version) return *catalog.earlier;

  std::vector<std::string_view> versions{catalog.current.version};
  if (catalog.earlier) versions.push_back(catalog.earlier->version);
  return refuse(ReasonCode::unsupported_operation,
                "this build names {} {}; it cannot install {}, and installing one it does name instead would be "
                "answering a question nobody asked",
                catalog.command, fmt::join(versions, " and "), *requested);
}

Result<ReleaseBuild> find_release_build(const AgentRelease& release, std::string_view os, std::string_view arch) {
  const std::string key = fmt::format("{}/{}", os, arch);
  for (const ReleaseBuild& build : release.builds)
    if (build.platform == key) return build;

  // The slash keeps one system's name from matching a longer one that starts with it. With
  // linux/x64 as the only build, linux/arm64 is refused as an unsupported architecture and
  // windows/x64 as an unsupported platform.
  const std::string os_prefix = fmt::format("{}/", os);
  bool os_served = false;
  std::vector<std::string_view> platforms;
  for (const ReleaseBuild& build : release.builds) {
    platforms.push_back(build.platform);
    if (build.platform.starts_with(os_prefix)) os_served = true;
  }
  return fail(os_served ? ErrorCode::unsupported_architecture : ErrorCode::unsupported_platform,
              "{} publishes no build for {}; it publishes {}", release.command, key, fmt::join(platforms, ", "));
}

std::string_view release_build_entry_point(const AgentRelease& release, std::string_view os, std::string_view arch) {
  if (auto build = find_release_build(release, os, arch)) return build->entry_member;
  // A platform without a build gets the first build's entry member, and a release with no builds
  // its command, so callers always get an answer.
  if (!release.builds.empty()) return release.builds.front().entry_member;
  return release.command;
}

}  // namespace tolo
