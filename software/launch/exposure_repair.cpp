#include "software/launch/exposure_repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "home/release_catalog/release_catalog.hpp"
#include "platform/unicode.hpp"
#include "software/admission/pending_way_out.hpp"
#include "software/exposure/exposure_manifest.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/listing/installed_versions.hpp"
#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/records/records_vfs.hpp"

namespace tolo {

namespace {

// A version an install or rollback of this build can be asked for.
bool nameable(const ReleaseCatalog& catalog, std::string_view version) {
  return is_plain_name(version) && select_release_version(catalog, version).has_value();
}

// Whether this provider installed into the prefix: it keeps its store
// there. Only then can an install or a rollback find the receipts it goes
// by; the store itself launch leaves unopened.
bool holds_software_store(int prefix) {
  auto store = open_entry_if_present(prefix, kSoftwareControlDirectory);
  if (!store || !*store) return false;
  struct stat st {};
  return ::fstatat((*store)->get(), std::string(kRecordsDatabaseName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_size > 0;
}

// The rollback to each installed version that can be named, and the last
// such version.
std::pair<std::vector<std::string>, std::string_view> rollbacks_to_installed(const ReleaseCatalog& catalog,
                                                                             const InstalledVersions& installed,
                                                                             std::string_view prefix) {
  std::vector<std::string> commands;
  std::string_view version;
  for (const std::string& listed : installed.versions)
    if (nameable(catalog, listed)) {
      commands.push_back(fmt::format("rollback --to {} --prefix {}", listed, prefix));
      version = listed;
    }
  return {std::move(commands), version};
}

// The bytes of member `name` in `bin`, none when it cannot be read as the
// exposure's own readers read it.
std::optional<std::string> member_text(int bin, std::string_view name, std::uint64_t limit) {
  auto bytes = read_bounded_file_at(bin, name, limit);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  return std::move(**bytes);
}

// The version the members that stand in bin name: the manifest's, else the
// version file's, else the listing's.
std::optional<std::string> named_version(const ReleaseCatalog& catalog, int bin, const ExposureNames& names,
                                         const InstalledVersions& installed) {
  std::vector<std::string> candidates;
  if (std::optional<std::string> manifest = member_text(bin, names.manifest(), kExposureManifestLimit))
    if (auto decoded = exposure::deserialize_exposure_manifest(*manifest)) candidates.push_back(decoded->version);
  if (std::optional<std::string> file = member_text(bin, names.version_file(), kExposureVersionFileLimit))
    if (is_valid_utf8(*file)) candidates.emplace_back(trim_white_space(*file));
  if (installed.exposed) candidates.push_back(*installed.exposed);
  for (std::string& version : candidates)
    if (nameable(catalog, version)) return std::move(version);
  return std::nullopt;
}

}  // namespace

std::optional<ExposureRepair> find_exposure_repair(const ReleaseCatalog& catalog, std::string_view target,
                                                   std::string_view prefix) {
  // Resolved once: everything below is looked at beneath the directory
  // opened here, never through a link at its name.
  auto held = open_absolute_directory(prefix);
  if (!held) return std::nullopt;
  const int root = held->get();
  if (!holds_software_store(root)) {
    // No receipt to go by, so no version is named; a link at bin is still
    // named where it stands, since nothing is read through it.
    const std::string bin = join_path(prefix, "bin");
    struct stat st {};
    if (::fstatat(root, "bin", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return ExposureRepair{ExposureRepair::Kind::move_out,
                            fmt::format("{}: move it out of the prefix", describe_link_in_prefix(bin))};
    return std::nullopt;
  }
  if (std::optional<std::string> pending = pending_software_way_out(root, prefix, catalog.command))
    return ExposureRepair{ExposureRepair::Kind::pending, std::move(*pending)};
  const ExposureNames names = build_exposure_member_names(catalog.command);
  const InstalledVersions installed = list_installed_versions(PrefixAt{prefix, root}, catalog.command);
  // Nothing is read through a link at bin: moved away, bin is made again by
  // a rollback.
  if (installed.linked_bin) {
    const auto [commands, version] = rollbacks_to_installed(catalog, installed, prefix);
    if (commands.empty()) return std::nullopt;
    return ExposureRepair{ExposureRepair::Kind::rollback,
                          fmt::format("{}: move it out of the prefix, then {} exposes {}",
                                      describe_link_in_prefix(*installed.linked_bin), fmt::join(commands, " or "),
                                      commands.size() == 1 ? fmt::format("the installed {}", version)
                                                           : std::string("that installed version"))};
  }

  bool members = false;
  UniqueFd bin(::openat(root, "bin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (bin) {
    // Each member looked at as an install looks at what it finds there: one
    // it cannot take (a FIFO, a file beyond the member's bound) it cannot
    // set aside either, and no install is named.
    for (std::size_t i = 0; i < kExposureMemberCount; ++i) {
      auto found = read_found_member(bin.get(), names.names[i], kExposureMemberLimits[i]);
      if (!found) return std::nullopt;
      if (found->has_value()) members = true;
    }
  } else if (errno != ENOENT) {
    return std::nullopt;
  }

  if (!members) {
    const auto [commands, version] = rollbacks_to_installed(catalog, installed, prefix);
    if (commands.empty()) return std::nullopt;
    if (commands.size() == 1)
      return ExposureRepair{ExposureRepair::Kind::rollback,
                            fmt::format("{} exposes the installed {}", commands.front(), version)};
    return ExposureRepair{ExposureRepair::Kind::rollback,
                          fmt::format("{} exposes that installed version", fmt::join(commands, " or "))};
  }

  const std::optional<std::string> version = named_version(catalog, bin.get(), names, installed);
  if (!version) return std::nullopt;
  return ExposureRepair{
      ExposureRepair::Kind::install,
      fmt::format("plan-operation --target {} --prefix {} --json --operation software_install --software-version {} "
                  "(with the caller's --provider-release-digest, --operation-id and --expires-at), then "
                  "apply-operation with that plan and the archive it names, installs {} again and exposes it, "
                  "setting aside what it finds changed",
                  absolute_prefix_path(target), prefix, *version, *version)};
}

}  // namespace tolo
