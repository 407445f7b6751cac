/*
 * Derives a command's member names and paths from its text alone, touching no disk: "foo" gives
 * the names "foo", ".foo.version" and ".foo.manifest.json", in the member order other code indexes
 * by.
 */
#include "software/exposure/exposure_members.hpp"

#include <fmt/format.h>

namespace tolo {

ExposureNames build_exposure_member_names(std::string_view command) {
  return ExposureNames{
      {std::string(command), fmt::format(".{}.version", command), fmt::format(".{}.manifest.json", command)}};
}

std::array<std::string, 4> build_exposure_member_paths(std::string_view command, std::string_view version) {
  return {std::string(version), fmt::format("bin/{}", command), fmt::format("bin/.{}.version", command),
          fmt::format("bin/.{}.manifest.json", command)};
}

}  // namespace tolo
