/*
 * Reads a command's members in a prefix's bin, judges whether they form a working exposure, and
 * proves that a recorded snapshot still matches the disk. find_exposure stamps the members and has
 * members_agree decide on damage. The ensure functions wrap that result in a snapshot and at once
 * pass it to check_exposure_current, which runs verify_exposure_snapshot before it compares
 * members. The damaged flag picks the rules for stamps through stamps_of, so a snapshot must be
 * checked under the flag it was found with. No state is kept between calls.
 */
#include "software/exposure/exposure_observation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "software/exposure/member_reads.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

constexpr std::string_view kObservedBin = "bin";

// The held prefix and its bin, which must be present.
struct PrefixAndBin {
  UniqueFd prefix;
  UniqueFd bin;
};

// A prefix without bin is an error here, since a snapshot to be checked already names a bin; only
// ensure_bin_and_find_exposure creates one.
Result<PrefixAndBin> open_prefix_and_bin(PrefixAt prefix) {
  UniqueFd root = TOLO_TRY(duplicate_held(prefix.fd));
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(root.get(), kObservedBin));
  if (!bin) return record_inconsistent();
  return PrefixAndBin{std::move(root), std::move(*bin)};
}

// An executable that is not there as a regular file: damage, unlike a
// failing read or one that changes while it is hashed.
bool executable_missing(const PayloadFailure& failure) {
  if (failure.fault == PayloadFault::not_regular_file) return true;
  // ENOENT means a component is gone, ENOTDIR that a parent is not a directory, ELOOP that a
  // symbolic link stopped the lookup. Other errors, such as EACCES, say nothing about the exposure
  // and stay errors.
  return failure.fault == PayloadFault::open_failed &&
         (failure.err == ENOENT || failure.err == ENOTDIR || failure.err == ELOOP);
}

// Whether the members found form an exposure: all three, the version file
// and the manifest agreeing, the executable the manifest names holding the
// bytes it records, and the command leading to it.
Result<bool> members_agree(const FoundExposure& found, std::size_t present, std::string_view prefix, int prefix_fd) {
  // The count also guards the dereference of the command's stamp below. All three can be present
  // and the manifest still empty, when it did not parse or is not a regular file.
  if (present != kExposureMemberCount || !found.version_text || !found.manifest) return false;
  const exposure::Manifest& manifest = *found.manifest;
  // These tests run before the path the manifest names is opened. The added slash keeps one
  // version from matching another's tree: for version "1.2", "1.2/bin/foo" passes and
  // "1.20/bin/foo" does not.
  if (manifest.schema_version != exposure::kManifestSchemaVersion || !is_plain_name(manifest.version) ||
      manifest.version != *found.version_text || !is_sha256_digest(manifest.executable_sha256) ||
      !is_plain_relative_path(manifest.executable) || !manifest.executable.starts_with(manifest.version + "/"))
    return false;

  auto payload = hash_regular_payload(prefix_fd, manifest.executable);
  if (!payload) {
    if (executable_missing(payload.error())) return false;
    // Returned as an error, because false would make find_exposure report damage on the strength
    // of a read that failed.
    return std::unexpected(
        payload_observation_error(prefix_fd, manifest.executable, payload_file_failure(payload.error())));
  }
  if (payload->digest != manifest.executable_sha256) return false;

  const exposure::Stamp& command_stamp = *found.entries[0].stamp;
  if (command_stamp.directory) return false;
  // The link must spell the full path: with prefix "/opt/p" and executable "1.2/bin/foo", its
  // target has to equal "/opt/p/1.2/bin/foo".
  if (command_stamp.link) return paths_equal(command_stamp.content, join_path(prefix, manifest.executable));
  // A regular file in place of the link is accepted when its digest is the executable's, although
  // is_foreign_member still counts it as foreign.
  return command_stamp.content == payload->digest;
}

}  // namespace

bool stamp_is_invalid(std::uint64_t limit, std::size_t index, const exposure::Stamp& stamp, SnapshotStamps stamps) {
  if (stamp.mode > 07777 || stamp.length > limit) return true;
  const bool as_found = stamps == SnapshotStamps::as_found;
  // These are the values directory_stamp sets. Holding them fixed leaves device and inode as the
  // only fields in which two directory stamps can differ.
  if (stamp.directory)
    return !as_found || stamp.link || stamp.length != 0 || stamp.mode != 0 || !stamp.content.empty();
  // A link's content is its target, so it must not reach the digest test below. Index 0 passes
  // under either rule, indexes 1 and 2 only as found.
  if (stamp.link) return index != 0 && !as_found;
  return !is_sha256_digest(stamp.content);
}

Result<void> verify_exposure_snapshot(const Snapshot& snapshot, PrefixAt prefix, std::string_view command,
                                      SnapshotStamps stamps) {
  PrefixAndBin dirs = TOLO_TRY(open_prefix_and_bin(prefix));
  if (TOLO_TRY(stat_identity(dirs.prefix.get())) != snapshot.root_identity) return fail_prefix_identity(dirs.prefix.get());
  if (TOLO_TRY(stat_identity(dirs.bin.get())) != snapshot.bin_identity) return record_inconsistent();

  // Must come before the loop below, which indexes the entries up to the member count.
  if (snapshot.entries.size() != kExposureMemberCount) return record_inconsistent();
  std::size_t stamped = 0;
  for (const ExposureEntry& entry : snapshot.entries) stamped += entry.stamp ? 1 : 0;
  // Two stamped members out of three are refused under the whole rule but pass as found, where a
  // missing member is part of the damage.
  if (stamps == SnapshotStamps::whole && stamped != 0 && stamped != kExposureMemberCount) return record_inconsistent();
  const ExposureNames names = build_exposure_member_names(command);
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    const ExposureEntry& entry = snapshot.entries[k];
    if (entry.name != names.names[k]) return record_inconsistent();
    if (entry.stamp && stamp_is_invalid(kExposureMemberLimits[k], k, *entry.stamp, stamps)) return record_inconsistent();
  }
  return {};
}

Result<void> check_exposure_current(const Snapshot& snapshot, PrefixAt prefix, std::string_view command,
                                    SnapshotStamps stamps) {
  // Goes first because the loop below relies on it: it proves that there are three entries and
  // that their names are the command's own.
  TOLO_TRY_VOID(verify_exposure_snapshot(snapshot, prefix, command, stamps));
  PrefixAndBin dirs = TOLO_TRY(open_prefix_and_bin(prefix));
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    const ExposureEntry& entry = snapshot.entries[k];
    // Something of someone's found at a member counts as unchanged while it
    // is the same thing, whatever a file of it holds: it is set aside as found.
    if (stamps == SnapshotStamps::as_found && entry.stamp && is_foreign_member(k, *entry.stamp)) {
      if (TOLO_TRY(look_at_found_member(dirs.bin.get(), entry.name, *entry.stamp, kExposureMemberLimits[k])) !=
          FoundFile::same)
        return record_inconsistent();
      continue;
    }
    // find_exposure stamps with read_found_member in every case, yet a whole snapshot is compared
    // with what read_bounded_member gives. The two readers must therefore agree on undamaged
    // members, or a fresh snapshot would fail its own check.
    const auto read = stamps == SnapshotStamps::as_found ? read_found_member : read_bounded_member;
    std::optional<exposure::Stamp> now = TOLO_TRY(read(dirs.bin.get(), entry.name, kExposureMemberLimits[k]));
    // Comparing the optionals covers a member that appeared, one that vanished and one that
    // changed; absent on both sides is equal.
    if (now != entry.stamp) return record_inconsistent();
  }
  return {};
}

// Hands no descriptor back: the bin opened here is closed on return. Success means that the path,
// the held handles and the name bin all lead to the recorded directories.
Result<void> open_bound_directories(PrefixAt prefix, const Identity& root_identity,
                                    const Identity& bin_identity, int held_prefix, int held_bin) {
  TOLO_TRY_VOID(check_path_leads_to(prefix.path, prefix.fd));
  if (TOLO_TRY(stat_identity(prefix.fd)) != root_identity) return record_inconsistent();
  if (TOLO_TRY(stat_identity(held_prefix)) != root_identity) return record_inconsistent();
  if (TOLO_TRY(stat_identity(held_bin)) != bin_identity) return record_inconsistent();
  // The bin held is the recorded one: anything else at its name now was
  // swapped in while it was held.
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(prefix.fd, kObservedBin));
  if (!bin || TOLO_TRY(stat_identity(bin->get())) != bin_identity)
    return std::unexpected(make_swapped_entry_error(join_path(prefix.path, kObservedBin), held_bin));
  return {};
}

Result<FoundExposure> find_exposure(std::string_view prefix, int prefix_fd, int bin_fd, std::string_view command) {
  const ExposureNames names = build_exposure_member_names(command);
  FoundExposure found;
  std::size_t present = 0;
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    std::optional<exposure::Stamp> stamp =
        TOLO_TRY(read_found_member(bin_fd, names.names[k], kExposureMemberLimits[k]));
    present += stamp ? 1 : 0;
    found.entries.push_back(ExposureEntry{names.names[k], std::move(stamp)});
  }
  // With no member there is no damage: the flag stays false and the manifest empty, which
  // observe_current_exposure takes as no exposure.
  if (present == 0) return found;

  // The version file and the manifest are read back only as the regular
  // files the switch writes.
  const auto regular = [&](std::size_t k) {
    const std::optional<exposure::Stamp>& stamp = found.entries[k].stamp;
    return stamp && !stamp->link && !stamp->directory;
  };
  if (regular(1))
    found.version_text = TOLO_TRY(read_bounded_file_at(bin_fd, names.version_file(), kExposureVersionFileLimit));
  if (regular(2)) {
    std::optional<std::string> bytes =
        TOLO_TRY(read_bounded_file_at(bin_fd, names.manifest(), kExposureManifestLimit));
    // A parse failure is not passed on. The manifest stays empty, and members_agree turns that
    // into damage.
    if (bytes)
      if (auto manifest = exposure::deserialize_exposure_manifest(*bytes)) found.manifest = std::move(*manifest);
  }
  found.damaged = !TOLO_TRY(members_agree(found, present, prefix, prefix_fd));
  return found;
}

Result<std::optional<ObservedExposure>> observe_current_exposure(std::string_view prefix, int prefix_fd, int bin_fd,
                                                                 std::string_view command) {
  FoundExposure found = TOLO_TRY(find_exposure(prefix, prefix_fd, bin_fd, command));
  // Must precede the manifest test, since a damaged exposure may lack a manifest too. Past this
  // line an empty manifest can only mean that no member exists.
  if (found.damaged) return record_inconsistent();
  if (!found.manifest) return std::optional<ObservedExposure>{};
  return std::optional<ObservedExposure>(ObservedExposure{std::move(found.entries), std::move(*found.manifest)});
}

Result<ExposureSnapshot> ensure_bin_and_find_exposure(PrefixAt prefix, std::string_view command,
                                                      std::string_view inner_path) {
  // inner_path is only validated; it takes no further part in the observation. The command is
  // tested before it is built into member names.
  if (!is_plain_name(command) || !is_plain_relative_path(inner_path)) return record_inconsistent();
  UniqueFd root = TOLO_TRY(duplicate_held(prefix.fd));
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(root.get(), kObservedBin));
  if (!bin) {
    if (int err = make_directory(root.get(), kObservedBin, 0777); err != 0) return fail_write(err, root.get());
    TOLO_TRY_VOID(sync_prefix_directory(root.get()));
    // Creating a directory yields no descriptor, so bin is opened by name; the identity in the
    // snapshot is then that of the directory found there.
    bin = TOLO_TRY(open_entry_if_present(root.get(), kObservedBin));
    if (!bin) return record_inconsistent();
  }

  FoundExposure found = TOLO_TRY(find_exposure(prefix.path, root.get(), bin->get(), command));
  // Moving the entries out leaves found.damaged intact, so it can still be read after them.
  ExposureSnapshot result{Snapshot{TOLO_TRY(stat_identity(root.get())), TOLO_TRY(stat_identity(bin->get())),
                                   std::move(found.entries)},
                          found.damaged};
  // Reads every member a second time, so a change between the two passes fails the call instead of
  // ending up in the snapshot.
  TOLO_TRY_VOID(check_exposure_current(result.snapshot, prefix, command, stamps_of(result.damaged)));
  return result;
}

std::optional<std::string> describe_foreign_member(std::string_view prefix, const Snapshot& snapshot) {
  for (std::size_t k = 0; k < snapshot.entries.size(); ++k) {
    const ExposureEntry& entry = snapshot.entries[k];
    if (!entry.stamp || !is_foreign_member(k, *entry.stamp)) continue;
    // Given is_foreign_member, "a file" can only come up for the command and "a symbolic link"
    // only for the version file or the manifest.
    const std::string_view kind =
        entry.stamp->directory ? "a directory" : (entry.stamp->link ? "a symbolic link" : "a file");
    return fmt::format("{} is {}", join_path(join_path(prefix, kObservedBin), entry.name), kind);
  }
  return std::nullopt;
}

Result<Snapshot> ensure_bin_and_observe_exposure(PrefixAt prefix, std::string_view command,
                                                 std::string_view inner_path) {
  ExposureSnapshot found = TOLO_TRY(ensure_bin_and_find_exposure(prefix, command, inner_path));
  if (found.damaged) return record_inconsistent();
  // The snapshot is a member of a local, which a return does not move by itself; without std::move
  // its entries would be copied.
  return std::move(found.snapshot);
}

}  // namespace tolo
