#pragma once
// Resolving the directory a command names with --target (or --prefix) to
// one canonical path; every later path in the target derives from it.

#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

// A target's canonical path and the name of the system's own directory in
// it (".tolo-setup-system" for configuration targets).
struct ResolvedTarget {
  std::string canonical_path;
  std::string control_directory_name;

  std::string control_directory() const;
};

// invalid_target "{path} exists but is not a plain directory; {what} stands
// there; move it out of {parent} and run the command again", where an entry
// of `mode` (as lstat gives it) stands at `path` in place of a directory of
// this provider; a symbolic link is named with its text ("a symbolic link to
// {text}") and its way out adds "(or put the directory it leads to in its
// place)".
ProviderError not_plain_directory_error(const std::string& path, unsigned mode);

// Resolves an absolute directory path, creating nothing. Refuses (all
// invalid_target) a relative path, a path that cannot be examined, a
// symbolic link (also when written with a trailing separator) and anything
// but a directory, and a target whose control directory stands there as
// something else than a directory, a link to one included
// (not_plain_directory_error). The result is free of links, "." and ".."
// when the path can be canonicalised, else its lexically normal form.
Result<ResolvedTarget> resolve_target_directory(std::string_view path, std::string_view control_directory_name);

}  // namespace tolo
