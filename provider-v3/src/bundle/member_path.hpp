#pragma once
// The rule for one path inside a bundle: relative, clean, within length
// limits, free of names and characters that some platform the bundle may
// travel to would read differently, and not named like a credential.

#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

inline constexpr std::size_t kMaxBundlePathBytes = 1024;
inline constexpr std::size_t kMaxBundleSegmentBytes = 255;

// Accepts the path, or refuses it with a message that names it as written.
// `path` is valid UTF-8 (every path reaches here from a JSON string).
ProtocolResult<void> validate_bundle_member_path(std::string_view path);

}  // namespace tolo
