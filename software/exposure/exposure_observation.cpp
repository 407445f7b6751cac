#include "software/exposure/exposure_observation.hpp"

#include <sys/stat.h>

#include "software/exposure/member_reads.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

constexpr std::string_view kBinDirectory = "bin";

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

// The prefix by path and its bin, which must be present.
struct PrefixAndBin {
  UniqueFd prefix;
  UniqueFd bin;
};

Result<PrefixAndBin> open_prefix_and_bin(std::string_view prefix) {
  UniqueFd root = TOLO_TRY(open_absolute_directory(prefix));
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(root.get(), kBinDirectory));
  if (!bin) return inconsistent();
  return PrefixAndBin{std::move(root), std::move(*bin)};
}

}  // namespace

bool stamp_is_invalid(std::uint64_t limit, std::size_t index, const exposure::Stamp& stamp) {
  if (stamp.mode > 07777 || stamp.length > limit) return true;
  if (stamp.link) return index != 0;
  return !is_sha256_digest(stamp.content);
}

Result<void> verify_exposure_snapshot(const Snapshot& snapshot, std::string_view prefix, std::string_view command) {
  PrefixAndBin dirs = TOLO_TRY(open_prefix_and_bin(prefix));
  if (TOLO_TRY(stat_identity(dirs.prefix.get())) != snapshot.root_identity) return inconsistent();
  if (TOLO_TRY(stat_identity(dirs.bin.get())) != snapshot.bin_identity) return inconsistent();

  if (snapshot.entries.size() != kExposureMemberCount) return inconsistent();
  std::size_t stamped = 0;
  for (const ExposureEntry& entry : snapshot.entries) stamped += entry.stamp ? 1 : 0;
  if (stamped != 0 && stamped != kExposureMemberCount) return inconsistent();
  const ExposureNames names = build_exposure_member_names(command);
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    const ExposureEntry& entry = snapshot.entries[k];
    if (entry.name != names.names[k]) return inconsistent();
    if (entry.stamp && stamp_is_invalid(kExposureMemberLimits[k], k, *entry.stamp)) return inconsistent();
  }
  return {};
}

Result<void> check_exposure_current(const Snapshot& snapshot, std::string_view prefix, std::string_view command) {
  TOLO_TRY_VOID(verify_exposure_snapshot(snapshot, prefix, command));
  PrefixAndBin dirs = TOLO_TRY(open_prefix_and_bin(prefix));
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    const ExposureEntry& entry = snapshot.entries[k];
    std::optional<exposure::Stamp> now =
        TOLO_TRY(read_bounded_member(dirs.bin.get(), entry.name, kExposureMemberLimits[k]));
    if (now != entry.stamp) return inconsistent();
  }
  return {};
}

Result<void> open_bound_directories(std::string_view prefix, const Identity& root_identity,
                                    const Identity& bin_identity, int held_prefix, int held_bin) {
  PrefixAndBin dirs = TOLO_TRY(open_prefix_and_bin(prefix));
  if (TOLO_TRY(stat_identity(dirs.prefix.get())) != root_identity) return inconsistent();
  if (TOLO_TRY(stat_identity(dirs.bin.get())) != bin_identity) return inconsistent();
  if (TOLO_TRY(stat_identity(held_prefix)) != root_identity) return inconsistent();
  if (TOLO_TRY(stat_identity(held_bin)) != bin_identity) return inconsistent();
  return {};
}

Result<std::optional<ObservedExposure>> observe_current_exposure(std::string_view prefix, int prefix_fd, int bin_fd,
                                                                 std::string_view command) {
  const ExposureNames names = build_exposure_member_names(command);
  std::vector<ExposureEntry> entries;
  std::size_t present = 0;
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    std::optional<exposure::Stamp> stamp =
        TOLO_TRY(read_bounded_member(bin_fd, names.names[k], kExposureMemberLimits[k]));
    present += stamp ? 1 : 0;
    entries.push_back(ExposureEntry{names.names[k], std::move(stamp)});
  }
  if (present == 0) return std::optional<ObservedExposure>{};
  if (present != kExposureMemberCount) return inconsistent();

  std::optional<std::string> version =
      TOLO_TRY(read_bounded_file_at(bin_fd, names.version_file(), kExposureVersionFileLimit));
  std::optional<exposure::Manifest> manifest = TOLO_TRY(read_exposure_manifest(bin_fd, names.manifest()));
  if (!version || !manifest) return inconsistent();

  if (manifest->schema_version != exposure::kManifestSchemaVersion || !is_plain_name(manifest->version) ||
      manifest->version != *version || !is_sha256_digest(manifest->executable_sha256) ||
      !is_plain_relative_path(manifest->executable) || !manifest->executable.starts_with(manifest->version + "/"))
    return inconsistent();

  auto payload = observe_regular_payload(prefix_fd, manifest->executable);
  if (!payload) return std::unexpected(payload_observation_error(payload.error()));
  if (payload->digest != manifest->executable_sha256) return inconsistent();

  const exposure::Stamp& command_stamp = *entries[0].stamp;
  if (command_stamp.link) {
    if (!paths_equal(command_stamp.content, join_path(prefix, manifest->executable))) return inconsistent();
  } else if (command_stamp.content != payload->digest) {
    return inconsistent();
  }
  return std::optional<ObservedExposure>(ObservedExposure{std::move(entries), std::move(*manifest)});
}

Result<Snapshot> ensure_bin_and_observe_exposure(std::string_view prefix, std::string_view command,
                                                 std::string_view inner_path) {
  if (!is_plain_name(command) || !is_plain_relative_path(inner_path)) return inconsistent();
  UniqueFd root = TOLO_TRY(open_absolute_directory(prefix));
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(root.get(), kBinDirectory));
  if (!bin) {
    if (int err = make_directory(root.get(), kBinDirectory, 0777); err != 0) return fail_write(err, root.get());
    TOLO_TRY_VOID(sync_prefix_directory(root.get()));
    bin = TOLO_TRY(open_entry_if_present(root.get(), kBinDirectory));
    if (!bin) return inconsistent();
  }

  std::optional<ObservedExposure> observed =
      TOLO_TRY(observe_current_exposure(prefix, root.get(), bin->get(), command));
  Snapshot snapshot;
  if (observed) {
    snapshot.entries = std::move(observed->entries);
  } else {
    for (const std::string& name : build_exposure_member_names(command).names)
      snapshot.entries.push_back(ExposureEntry{name, std::nullopt});
  }
  snapshot.root_identity = TOLO_TRY(stat_identity(root.get()));
  snapshot.bin_identity = TOLO_TRY(stat_identity(bin->get()));
  TOLO_TRY_VOID(check_exposure_current(snapshot, prefix, command));
  return snapshot;
}

}  // namespace tolo
