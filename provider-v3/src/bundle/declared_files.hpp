#pragma once
// The agreement between a manifest's declared files and the payload the
// archive carries under "files/": every declared file present with its
// declared length and digest, every payload member declared, every path safe,
// and nothing beyond the bundle's limits or the system's caps.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "provider-v3/src/bundle/manifest.hpp"
#include "provider-v3/src/bundle/zip_reader.hpp"

namespace tolo {

// System caps; a bundle's own limits can only lower them.
namespace bundle_caps {
inline constexpr std::uint64_t max_files = 2000;
inline constexpr std::uint64_t max_bundle_bytes = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t max_file_bytes = 4'194'304;     // 4 MiB
}  // namespace bundle_caps

inline constexpr std::string_view kPayloadPrefix = "files/";

// One declared file: the bytes the archive carries for it (a view into the
// artifact, which the owner of the set keeps alive) and its declared mode.
struct DeclaredFile {
  std::string_view bytes;
  std::uint32_t mode = 0;
};

// Every declared path, once, ordered by its bytes.
using DeclaredFileSet = std::map<std::string, DeclaredFile, std::less<>>;

// Checks the declared files against the archive's members; `artifact_length`
// is the whole artifact's length. The first failure ends the check.
ProtocolResult<DeclaredFileSet> check_declared_files(const bundle::Manifest& manifest,
                                                     const std::vector<BundleMember>& members,
                                                     std::uint64_t artifact_length);

}  // namespace tolo
