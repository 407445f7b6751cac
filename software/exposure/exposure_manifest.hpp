#pragma once
// The exposure manifest, bin/.<cmd>.manifest.json: which version is
// exposed, its executable's path relative to the prefix and the digest of
// the executable's bytes. Launch trusts nothing else about an exposure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/reader.hpp"
#include "storage/digest/digest.hpp"

namespace tolo::exposure {

// The only schema this build writes and verifies.
inline constexpr std::uint32_t kManifestSchemaVersion = 1;

struct Manifest {
  std::uint32_t schema_version = kManifestSchemaVersion;
  std::string version;
  std::string executable;  // <version>/<member>, '/'-separated
  DigestText executable_sha256;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Compact JSON with the members in declared order (schema_version, version,
// executable, executable_sha256), not the canonical sorted order.
std::string write_exposure_manifest_json(const Manifest& manifest);

// An object whose four members may come in any order (other members are
// skipped), or an array of the four values in declared order. A repeated,
// missing or mistyped member, or anything after the value, is refused. The
// schema number is not judged here: callers require 1.
std::expected<Manifest, json::ReadError> deserialize_exposure_manifest(std::string_view bytes);

// Every '\' turned into '/'.
std::string forward_slashes(std::string_view text);

}  // namespace tolo::exposure
