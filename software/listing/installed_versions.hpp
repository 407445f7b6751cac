#pragma once
// The versions installed under a prefix and the one its command runs, as a
// person asks for them: read by path, without a lock or the store, and
// never failing (what cannot be read contributes nothing, and a prefix that
// cannot be listed is said to be so, since "no version" would be untrue).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace tolo {

struct InstalledVersions {
  std::vector<std::string> versions;   // ascending by bytes
  std::optional<std::string> exposed;  // one of `versions`, or none
  // The failed call when the prefix is there but could not be listed;
  // `versions` is then empty and tells nothing.
  std::optional<NamedCause> unlisted;
};

// A version is a directory directly under the prefix (a link to one
// counts), with a UTF-8 name other than "bin" that does not begin with ".".
// The exposed version is, when bin/<command> is a symbolic link, the first
// component below the prefix of where it resolves, when that is a listed
// version; else the version file's text, trimmed of Unicode white space,
// when bin/<command> exists and that text is a listed version; else where
// bin/<command> resolves as above; else none. The version file is
// read only as a regular file of at most 1024 bytes, never through a link.
InstalledVersions list_installed_versions(std::string_view prefix, std::string_view command);

}  // namespace tolo
