#pragma once
// A setup's declared files as the target writes receive them: every path
// once, its bytes and its mode, within the caps every bundle is held to.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "storage/digest/digest.hpp"

namespace tolo {

// System caps; a bundle's own limits can only lower them.
namespace bundle_caps {
inline constexpr std::uint64_t max_files = 2000;
inline constexpr std::uint64_t max_bundle_bytes = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t max_file_bytes = 4'194'304;     // 4 MiB
}  // namespace bundle_caps

// Where a bundle carries its declared files.
inline constexpr std::string_view kPayloadPrefix = "files/";

// One declared file: the bytes the archive carries for it (a view into the
// artifact, which the owner of the set keeps alive), its declared mode, and
// the digest of the bytes when the reader has checked it (empty otherwise),
// so that what is written can be described without being read back.
struct DeclaredFile {
  std::string_view bytes;
  std::uint32_t mode = 0;
  DigestText content_digest;
};

// Every declared path, once, ordered by its bytes.
using DeclaredFileSet = std::map<std::string, DeclaredFile, std::less<>>;

}  // namespace tolo
