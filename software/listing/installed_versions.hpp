#pragma once
// The versions installed under a prefix and the one its command runs, as a
// person asks for them: read without a lock or the store, and never
// failing (what cannot be read contributes nothing, and a prefix that
// cannot be listed is said to be so, since "no version" would be untrue).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "software/prefix/prefix_directories.hpp"

namespace tolo {

struct InstalledVersions {
  std::vector<std::string> versions;   // ascending by bytes
  std::optional<std::string> exposed;  // one of `versions`, or none
  // <prefix>/bin when it is a symbolic link: nothing is read through it,
  // and nothing is exposed.
  std::optional<std::string> linked_bin;
  // Set when bin holds members but launch would run no listed version: the
  // version they name (the manifest's, else the version file's trimmed
  // text), or an empty text when they name none.
  std::optional<std::string> damaged_exposure;
  // With a damaged exposure, the listed version whose tree the command, a
  // link, leads into when that is not the version the members name: what
  // a switch that stopped between the two left.
  std::optional<std::string> command_leads_to;
  // The failed call when the prefix is there but could not be listed;
  // `versions` is then empty and tells nothing.
  std::optional<NamedCause> unlisted;

  // The listed version bin names, whether or not launch would run it: the
  // exposed one, else the one bin's members name, else the one the command
  // leads into. What a plan moves the command away from.
  std::optional<std::string> named() const;
};

// A version is a directory directly under the prefix (a link to one
// counts), with a UTF-8 name other than "bin" that does not begin with ".".
// The exposed version is the manifest's, when it is listed and launch would
// run it: the manifest's executable holds the bytes it records and the
// command leads to it. bin and its members are opened beneath the prefix
// without following a link, and nothing is read through a link at bin.
// The prefix is resolved once, here, and everything is read beneath it.
InstalledVersions list_installed_versions(std::string_view prefix, std::string_view command);
// The same beneath the prefix the caller holds.
InstalledVersions list_installed_versions(PrefixAt prefix, std::string_view command);

}  // namespace tolo
