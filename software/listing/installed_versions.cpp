/*
 * Lists the version directories under a prefix and works out which of them the command in bin
 * runs, changing nothing on disk. The names are gathered first, because the reading of bin accepts
 * a version only when that list holds it. From bin come the manifest and a stamp of the command:
 * if both agree with the bytes on disk the version is exposed, otherwise the members' text and the
 * command's link target tell what a damaged exposure was of.
 */
#include "software/listing/installed_versions.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/unicode.hpp"
#include "software/exposure/exposure_manifest.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

constexpr std::string_view kListedBin = "bin";

bool is_version_name(const std::string& name) {
  return name != kListedBin && !name.starts_with('.') && is_valid_utf8(name);
}

// A link to a directory counts.
bool is_version_directory(int prefix, const std::string& name) {
  // Flag 0 makes fstatat follow a link, so a link to a directory passes, while a dangling one
  // fails the call and is no version.
  struct stat st {};
  return is_version_name(name) && ::fstatat(prefix, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool listed(const std::vector<std::string>& versions, std::string_view name) {
  return std::find(versions.begin(), versions.end(), name) != versions.end();
}

// Whether the manifest's executable holds the bytes it records and the
// command (`command`, its stamp) leads to it: what launch checks before it
// starts the program.
bool launch_would_run(std::string_view prefix, int root, const exposure::Manifest& manifest,
                      const exposure::Stamp& command) {
  // These checks read no file, so they come before the hashing. The version must be the
  // executable's whole first path component: with version "1.2", "1.2/bin/tool" passes and
  // "1.20/bin/tool" does not, because the slash is part of what is compared.
  if (manifest.schema_version != exposure::kManifestSchemaVersion || !is_plain_name(manifest.version) ||
      !is_sha256_digest(manifest.executable_sha256) || !is_plain_relative_path(manifest.executable) ||
      !manifest.executable.starts_with(manifest.version + "/") || command.directory)
    return false;
  auto payload = hash_regular_payload(root, manifest.executable);
  if (!payload || payload->digest != manifest.executable_sha256) return false;
  // A link is judged by its target, which must be the manifest's executable under the absolute
  // prefix. Otherwise the stamp's content is compared with the digest just computed, so a copy
  // must hold the same bytes.
  if (command.link)
    return paths_equal(command.content, join_path(absolute_prefix_path(prefix), manifest.executable));
  return command.content == payload->digest;
}

// Where bin stands and what its members expose, read beneath the prefix
// without following a link; what cannot be looked at tells nothing. Only
// what launch reads decides the exposed version; the version file only
// names what a damaged exposure was of.
void read_exposure(PrefixAt held, std::string_view command, InstalledVersions& installed) {
  const std::string_view prefix = held.path;
  auto root = duplicate_held(held.fd);
  if (!root) return;
  struct stat st {};
  if (::fstatat(root->get(), std::string(kListedBin).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    installed.linked_bin = join_path(prefix, kListedBin);
    return;
  }
  auto bin = open_entry_if_present(root->get(), kListedBin);
  if (!bin || !*bin) return;
  const int bin_fd = (*bin)->get();
  const ExposureNames names = build_exposure_member_names(command);
  // One member is enough to go on, even a dangling link. With none, bin holds no exposure of this
  // command and damaged_exposure stays unset.
  bool present = false;
  for (const std::string& name : names.names)
    present = present || ::fstatat(bin_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present) return;

  std::optional<exposure::Manifest> manifest;
  if (auto bytes = read_bounded_file_at(bin_fd, names.manifest(), kExposureManifestLimit); bytes && *bytes)
    if (auto decoded = exposure::deserialize_exposure_manifest(**bytes)) manifest = std::move(*decoded);
  auto stamp = read_bounded_member(bin_fd, names.command(), kExposurePayloadLimit);
  const bool stamped = stamp && *stamp;
  if (manifest && listed(installed.versions, manifest->version) && stamped &&
      launch_would_run(prefix, root->get(), *manifest, **stamp)) {
    installed.exposed = manifest->version;
    return;
  }
  // A decoded manifest has the last word: if its version is no plain name the result is an empty
  // text, and the version file is not consulted.
  std::string named;
  if (manifest) {
    named = manifest->version;
  } else if (auto text = read_bounded_file_at(bin_fd, names.version_file(), kExposureVersionFileLimit);
             text && *text && is_valid_utf8(**text)) {
    named = std::string(trim_white_space(**text));
  }
  // Set on every path that gets here, if only to an empty text, which is what makes the
  // dereference of damaged_exposure below valid.
  installed.damaged_exposure = is_plain_name(named) && is_valid_utf8(named) ? named : std::string();
  if (stamped && (*stamp)->link) {
    // The trailing slash keeps "/opt/tool2/1.4" from counting as inside "/opt/tool". For the
    // target "/opt/tool/1.4/bin/run" the rest is "1.4/bin/run" and the version "1.4"; a rest
    // without a slash is taken whole.
    const std::string base = absolute_prefix_path(prefix) + "/";
    const std::string& target = (*stamp)->content;
    if (target.starts_with(base)) {
      const std::string_view rest = std::string_view(target).substr(base.size());
      const std::string version(rest.substr(0, rest.find('/')));
      if (listed(installed.versions, version) && version != *installed.damaged_exposure)
        installed.command_leads_to = version;
    }
  }
}

}  // namespace

std::optional<std::string> InstalledVersions::named() const {
  if (exposed) return exposed;
  if (damaged_exposure && listed(versions, *damaged_exposure)) return damaged_exposure;
  return command_leads_to;
}

InstalledVersions list_installed_versions(PrefixAt prefix, std::string_view command) {
  InstalledVersions installed;
  auto names = list_names_at(prefix.fd);
  if (!names) {
    const int err = names.error().failure.err;
    installed.unlisted = NamedCause{NamedCause::Kind::failed_call, lossy_utf8(prefix.path), errno_text(err), err};
    return installed;
  }
  for (const std::string& name : *names)
    if (is_version_directory(prefix.fd, name)) installed.versions.push_back(name);
  std::sort(installed.versions.begin(), installed.versions.end());

  // Must follow the filling of versions, since a version missing from that list is not accepted as
  // exposed.
  read_exposure(prefix, command, installed);
  return installed;
}

InstalledVersions list_installed_versions(std::string_view prefix, std::string_view command) {
  // Resolved once: the versions and the exposure are read beneath the one
  // directory opened here.
  if (auto root = open_absolute_directory(prefix)) return list_installed_versions(PrefixAt{prefix, root->get()}, command);
  // A link at the prefix's own name: its versions are listed through it,
  // its bin is never read through it.
  InstalledVersions installed;
  const std::string path(prefix);
  UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    // errno is copied before later calls can overwrite it. ENOENT leaves an empty result without a
    // cause, because an absent prefix truly has no versions.
    const int err = errno;
    if (err != ENOENT)
      installed.unlisted = NamedCause{NamedCause::Kind::failed_call, lossy_utf8(prefix), errno_text(err), err};
    return installed;
  }
  auto names = list_names_at(root.get());
  if (!names) {
    const int err = names.error().failure.err;
    installed.unlisted = NamedCause{NamedCause::Kind::failed_call, lossy_utf8(prefix), errno_text(err), err};
    return installed;
  }
  for (const std::string& name : *names)
    if (is_version_directory(root.get(), name)) installed.versions.push_back(name);
  std::sort(installed.versions.begin(), installed.versions.end());
  return installed;
}

}  // namespace tolo
