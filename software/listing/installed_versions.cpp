#include "software/listing/installed_versions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/unicode.hpp"
#include "software/exposure/exposure_members.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

constexpr std::string_view kBinDirectory = "bin";

bool is_version_directory(std::string_view prefix, const std::string& name) {
  if (name == kBinDirectory || name.starts_with('.') || !is_valid_utf8(name)) return false;
  struct stat st {};
  return ::stat(join_path(prefix, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool listed(const std::vector<std::string>& versions, std::string_view name) {
  return std::find(versions.begin(), versions.end(), name) != versions.end();
}

// The version the version file names, when the command exists.
std::optional<std::string> version_by_file(std::string_view prefix, const std::vector<std::string>& versions,
                                           const ExposureNames& names) {
  const std::string bin = join_path(prefix, kBinDirectory);
  struct stat st {};
  if (::stat(join_path(bin, names.command()).c_str(), &st) != 0) return std::nullopt;
  auto text =
      read_bounded_regular_file(join_path(bin, names.version_file()), kExposureVersionFileLimit, FinalLink::refuse);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::string_view version = trim_white_space(*text);
  if (!listed(versions, version)) return std::nullopt;
  return std::string(version);
}

// The version whose tree the command resolves into.
std::optional<std::string> version_by_link(std::string_view prefix, const std::vector<std::string>& versions,
                                           const ExposureNames& names) {
  const std::optional<std::string> command =
      canonical_path(join_path(join_path(prefix, kBinDirectory), names.command()));
  const std::optional<std::string> root = canonical_path(std::string(prefix));
  if (!command || !root) return std::nullopt;
  const auto below = strip_path_prefix(*command, *root);
  if (!below || below->empty()) return std::nullopt;
  const std::string first = lossy_utf8(below->front());
  if (!listed(versions, first)) return std::nullopt;
  return first;
}

}  // namespace

InstalledVersions list_installed_versions(std::string_view prefix, std::string_view command) {
  InstalledVersions installed;
  auto names = list_directory_names(prefix, true);
  if (!names) {
    const int err = names.error().failure.err;
    if (err != ENOENT)
      installed.unlisted = NamedCause{NamedCause::Kind::failed_call, lossy_utf8(prefix), errno_text(err), err};
    return installed;
  }
  for (const std::string& name : *names)
    if (is_version_directory(prefix, name)) installed.versions.push_back(name);
  std::sort(installed.versions.begin(), installed.versions.end());

  const ExposureNames members = build_exposure_member_names(command);
  // A link says itself where the command leads; the version file beside it
  // is written apart and lags a switch that stopped between the two.
  struct stat st {};
  if (::lstat(join_path(join_path(prefix, kBinDirectory), members.command()).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    installed.exposed = version_by_link(prefix, installed.versions, members);
  if (!installed.exposed) installed.exposed = version_by_file(prefix, installed.versions, members);
  if (!installed.exposed) installed.exposed = version_by_link(prefix, installed.versions, members);
  return installed;
}

}  // namespace tolo
