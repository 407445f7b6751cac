#include "software/install/removal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "software/admission/operation_admission.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/install/tree_removal.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/prefix/unique_token.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/receipt.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

constexpr std::string_view kRemovalBin = "bin";

// Whether member `index` of a damaged exposure is someone's (of a form the
// switch never writes): it is set aside as it is by then, known by what
// look_at_found_member compares.
bool is_found_member(std::size_t index, const ExposureEntry& entry, SnapshotStamps stamps) {
  return stamps == SnapshotStamps::as_found && entry.stamp && is_foreign_member(index, *entry.stamp);
}

// The prefix's path still leads to the held prefix, and it and its bin are
// the recorded ones; the
// members read from `bin` are their stamps, or absent where allowed. An
// exposure taken as found holds no stamp for a member that was missing:
// such a member is not looked at.
Result<void> verify_exposure_members(PrefixAt prefix, int bin, const Snapshot& exposure, bool absent_allowed,
                                     SnapshotStamps stamps) {
  TOLO_TRY_VOID(check_path_leads_to(prefix.path, prefix.fd));
  if (TOLO_TRY(stat_identity(prefix.fd)) != exposure.root_identity) return record_inconsistent();
  if (TOLO_TRY(stat_identity(bin)) != exposure.bin_identity) return record_inconsistent();
  // The bin held is the recorded one: anything else at its name now was
  // swapped in while it was held.
  std::optional<UniqueFd> fresh_bin = TOLO_TRY(open_entry_if_present(prefix.fd, kRemovalBin));
  if (!fresh_bin || TOLO_TRY(stat_identity(fresh_bin->get())) != exposure.bin_identity)
    return std::unexpected(make_swapped_entry_error(join_path(prefix.path, kRemovalBin), bin));
  for (std::size_t k = 0; k < exposure.entries.size(); ++k) {
    const ExposureEntry& entry = exposure.entries[k];
    if (!entry.stamp && stamps == SnapshotStamps::as_found) continue;
    if (!entry.stamp) return record_inconsistent();
    if (is_found_member(k, entry, stamps)) {
      const FoundFile now = TOLO_TRY(look_at_found_member(bin, entry.name, *entry.stamp, entry.stamp->length));
      if (now == FoundFile::other || (now == FoundFile::absent && !absent_allowed)) return record_inconsistent();
      continue;
    }
    std::optional<exposure::Stamp> found = TOLO_TRY(read_bounded_member(bin, entry.name, kExposureMemberLimits[k]));
    if (!found) {
      if (!absent_allowed) return record_inconsistent();
      continue;
    }
    // Where members may be gone (a withdrawal taken up again), one put in
    // place of the recorded member since is someone's, set aside as found.
    if (!exposure::same_stamp(*found, *entry.stamp) && !absent_allowed) return record_inconsistent();
  }
  return {};
}

SnapshotStamps withdrawn_stamps(const removal::Record& record) {
  return stamps_of(record.damaged_exposure.has_value());
}

// The recorded exposure is well formed for this version and still in place
// (members already withdrawn accepted); gives the open bin. A "bin" that is
// not the recorded one (deleted since a stop, perhaps made again) took the
// members with it: none is given, and nothing in it is touched.
Result<std::optional<UniqueFd>> check_recorded_exposure(const PendingRemoval& pending) {
  const removal::Record& record = pending.record;
  const Snapshot& exposure = *withdrawn_exposure(record);
  const SnapshotStamps stamps = withdrawn_stamps(record);
  const ExposureNames names = build_exposure_member_names(record.command);
  if (exposure.entries.size() != kExposureMemberCount) return record_inconsistent();
  const std::string executable =
      join_path(join_path(pending.prefix_path, record.version), record.receipt.member);
  for (std::size_t i = 0; i < kExposureMemberCount; ++i) {
    const ExposureEntry& entry = exposure.entries[i];
    if (entry.name != names.names[i]) return record_inconsistent();
    if (!entry.stamp && stamps == SnapshotStamps::as_found) continue;
    if (!entry.stamp || stamp_is_invalid(kExposureMemberLimits[i], i, *entry.stamp, stamps)) return record_inconsistent();
    // A damaged exposure's link may lead anywhere: it is only withdrawn or
    // set aside.
    if (entry.stamp->link && stamps == SnapshotStamps::whole && !paths_equal(entry.stamp->content, executable))
      return record_inconsistent();
  }
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(pending.prefix.get(), kRemovalBin));
  if (!bin || TOLO_TRY(stat_identity(bin->get())) != exposure.bin_identity) return std::optional<UniqueFd>{};
  TOLO_TRY_VOID(verify_exposure_members(pending.at(), bin->get(), exposure, true, stamps));
  return bin;
}

// Unlinks each member still standing as stamped, bin synced after each; a
// foreign member in a damaged exposure is someone's and is set aside
// instead.
Result<void> withdraw_exposure(const PendingRemoval& pending, int bin) {
  const removal::Record& record = pending.record;
  const Snapshot& exposure = *withdrawn_exposure(record);
  const SnapshotStamps stamps = withdrawn_stamps(record);
  TOLO_TRY_VOID(verify_exposure_members(pending.at(), bin, exposure, true, stamps));
  for (std::size_t k = 0; k < exposure.entries.size(); ++k) {
    const ExposureEntry& entry = exposure.entries[k];
    if (!entry.stamp) continue;
    if (is_found_member(k, entry, stamps)) {
      const FoundFile now = TOLO_TRY(look_at_found_member(bin, entry.name, *entry.stamp, entry.stamp->length));
      if (now == FoundFile::other) return record_inconsistent();
      if (now == FoundFile::same)
        TOLO_TRY_VOID(set_aside_entry(pending.prefix.get(), record.quarantine, bin, entry.name, "bin/" + entry.name));
      continue;
    }
    std::optional<exposure::Stamp> found = TOLO_TRY(read_bounded_member(bin, entry.name, kExposureMemberLimits[k]));
    if (!found) continue;
    if (!exposure::same_stamp(*found, *entry.stamp)) {
      TOLO_TRY_VOID(set_aside_entry(pending.prefix.get(), record.quarantine, bin, entry.name, "bin/" + entry.name));
      continue;
    }
    if (int err = remove_entry(bin, entry.name); err != 0) return fail_write(err, bin);
    TOLO_TRY_VOID(sync_prefix_directory(bin));
  }
  return {};
}

// The tree at the version's or the quarantine's name is the one recorded:
// the receipt's, or the damaged one found, which is only ever moved whole.
// Gives the entries of a receipt's tree still present. A receipt's tree
// that has gained or changed anything since (a program still running in it
// wrote there) is taken as found, by its identity, and set aside whole like
// one found damaged at the start; that is recorded before anything moves
// it. One that only lost entries (a removal stopped halfway) is still
// emptied against the receipt.
Result<std::vector<receipt::Entry>> verify_removed_tree(PendingRemoval& pending, int tree) {
  removal::Record& record = pending.record;
  const Identity found = TOLO_TRY(stat_identity(tree));
  if (found != (record.damaged_identity ? *record.damaged_identity : record.receipt.tree_identity))
    return record_inconsistent();
  if (record.damaged_identity) return std::vector<receipt::Entry>{};
  std::optional<std::vector<receipt::Entry>> present =
      TOLO_TRY(observe_recorded_entries(tree, record.receipt.entries));
  if (present) return std::move(*present);
  record.damaged_identity = found;
  TOLO_TRY_VOID(write_removal_record(pending));
  return std::vector<receipt::Entry>{};
}

// Whether a damaged exposure still names `version`: its command links into
// the version's tree, or its version file or manifest names the version.
bool damaged_exposure_names(const FoundExposure& found, std::string_view prefix_path, std::string_view version) {
  if (found.version_text == version || (found.manifest && found.manifest->version == version)) return true;
  const std::optional<exposure::Stamp>& command = found.entries[0].stamp;
  if (!command || !command->link) return false;
  const auto below = strip_path_prefix(command->content, prefix_path);
  return below && !below->empty() && (*below)[0] == version;
}

Result<void> delete_version_receipt(const PendingRemoval& pending) {
  const removal::Record& record = pending.record;
  std::optional<Receipt> stored =
      TOLO_TRY(load_software_receipt(pending.prefix.get(), record.command, record.version));
  if (!stored) return {};
  if (*stored != record.receipt) return record_inconsistent();
  const RecordRef key{RecordKind::receipt, record.command, record.version};
  TOLO_TRY(software_record_key(key));
  TOLO_TRY_VOID(delete_software_record(pending.prefix.get(), key));
  return sync_prefix_directory(pending.prefix.get());
}

// The exposure when it exposes `version`, recorded by its stamps; none when
// bin is absent, nothing is exposed or another version is. A damaged
// exposure is taken as found when any of its members names the version.
Result<void> observe_removed_exposure(removal::Record& record, PrefixAt held) {
  const std::string& command = record.command;
  const std::string& version = record.version;
  const std::string_view prefix_path = held.path;
  UniqueFd prefix = TOLO_TRY(duplicate_held(held.fd));
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(prefix.get(), kRemovalBin));
  if (!bin) return {};
  FoundExposure found = TOLO_TRY(find_exposure(prefix_path, prefix.get(), bin->get(), command));
  if (found.damaged ? !damaged_exposure_names(found, prefix_path, version)
                    : !found.manifest || found.manifest->version != version)
    return {};
  if (!found.damaged) {
    std::optional<Receipt> receipt = TOLO_TRY(load_software_receipt(prefix.get(), command, version));
    if (!receipt || found.manifest->executable != fmt::format("{}/{}", version, receipt->member))
      return record_inconsistent();
  }
  const SnapshotStamps stamps = stamps_of(found.damaged);
  Snapshot snapshot{TOLO_TRY(stat_identity(prefix.get())), TOLO_TRY(stat_identity(bin->get())),
                    std::move(found.entries)};
  // Every stamp must be one the removal can withdraw or set aside (a link
  // only at the command, unless the exposure is damaged), or it would stop
  // halfway, its tree already quarantined.
  TOLO_TRY_VOID(verify_exposure_snapshot(snapshot, held, command, stamps));
  TOLO_TRY_VOID(verify_exposure_members(held, bin->get(), snapshot, false, stamps));
  (found.damaged ? record.damaged_exposure : record.exposure) = std::move(snapshot);
  return {};
}

}  // namespace

ProviderError make_no_receipt_error() {
  return ProviderError{ErrorCode::recovery_required,
                       "software version has no installation receipt; reinstall its exact artifact to adopt unchanged "
                       "legacy bytes",
                       std::nullopt};
}

Result<std::optional<PendingRemoval>> begin_version_removal(PrefixAt held, const Intent& request) {
  const std::string_view prefix_path = held.path;
  TOLO_TRY_VOID(refuse_pending_software_operation_at(request.command, held.fd, prefix_path, request.binding));
  UniqueFd prefix = TOLO_TRY(duplicate_held(held.fd));
  PendingRemoval pending{std::string(prefix_path), std::move(prefix), removal::Record{}};
  removal::Record& record = pending.record;
  record.command = request.command;
  record.version = request.version;
  // A tree no receipt names (the store lost, or made by hand): only an
  // install, checking it against its artifact, writes that receipt again.
  const auto no_receipt = [&] {
    ProviderError error = make_no_receipt_error();
    error.add(fmt::format("{} has no receipt in the records of {}", join_path(prefix_path, request.version),
                          prefix_path));
    error.set_way_out(Clause{fmt::format("software_install of {} installs it again and exposes it, and a "
                                         "software_remove planned after that removes it",
                                         request.version),
                             ": "});
    return std::unexpected(std::move(error));
  };
  {
    std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(pending.prefix.get(), request.version));
    std::optional<Receipt> receipt =
        TOLO_TRY(load_software_receipt(pending.prefix.get(), request.command, request.version));
    // No tree and no receipt: nothing of the version is here.
    if (!tree && !receipt) return std::optional<PendingRemoval>{};
    if (!receipt) return no_receipt();
    // The tree gone, the removal still takes its receipt and an exposure of
    // it away, so that the version is gone from the store too.
    if (!tree)
      record.tree_absent = true;
    // Changed since its receipt was written: set aside whole rather than
    // emptied.
    else if (!TOLO_TRY(tree_matches_receipt(*receipt, tree->get())))
      record.damaged_identity = TOLO_TRY(stat_identity(tree->get()));
  }
  TOLO_TRY_VOID(observe_removed_exposure(record, held));
  // Loaded again after the look at the exposure, so the record keeps the
  // receipt every later step compares with.
  std::optional<Receipt> receipt =
      TOLO_TRY(load_software_receipt(pending.prefix.get(), request.command, request.version));
  if (!receipt) return no_receipt();
  const std::string token = TOLO_TRY(make_unique_token());
  record.quarantine = fmt::format(".removing-{}-{}", request.command, token);
  record.root_identity = TOLO_TRY(stat_identity(pending.prefix.get()));
  record.receipt = std::move(*receipt);
  record.phase = removal::Phase::prepared;
  record.operation = request.binding;
  TOLO_TRY_VOID(write_removal_record(pending));
  return std::optional<PendingRemoval>(std::move(pending));
}

Result<void> advance_version_removal(PendingRemoval pending) {
  using removal::Phase;
  removal::Record& record = pending.record;
  const int prefix = pending.prefix.get();
  TOLO_TRY_VOID(check_removal_context(pending));
  std::optional<Receipt> stored = TOLO_TRY(load_software_receipt(prefix, record.command, record.version));
  if (stored ? *stored != record.receipt : record.phase != Phase::cleaned) return record_inconsistent();

  if (record.phase == Phase::prepared) {
    std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(prefix, record.version));
    std::optional<UniqueFd> quarantine = TOLO_TRY(open_entry_if_present(prefix, record.quarantine));
    // The tree stands at one of the two names; gone from both, its owner
    // took it out of the prefix, which leaves the removal the rest to do.
    if (tree && quarantine) return record_inconsistent();
    if (tree) {
      TOLO_TRY(verify_removed_tree(pending, tree->get()));
      tree.reset();
      if (int err = rename_entry(prefix, record.version, prefix, record.quarantine); err != 0)
        return fail_write(err, prefix);
      quarantine = TOLO_TRY(open_entry_if_present(prefix, record.quarantine));
      if (!quarantine) return record_inconsistent();
      TOLO_TRY(verify_removed_tree(pending, quarantine->get()));
      TOLO_TRY_VOID(sync_prefix_directory(prefix));
    } else if (quarantine) {
      TOLO_TRY(verify_removed_tree(pending, quarantine->get()));
    }
    record.phase = Phase::quarantined;
    TOLO_TRY_VOID(write_removal_record(pending));
  }

  if (TOLO_TRY(open_entry_if_present(prefix, record.version))) return record_inconsistent();
  std::optional<UniqueFd> quarantine = TOLO_TRY(open_entry_if_present(prefix, record.quarantine));
  const Identity& tree_identity = record.damaged_identity ? *record.damaged_identity : record.receipt.tree_identity;
  if (quarantine && (record.phase == Phase::cleaned || TOLO_TRY(stat_identity(quarantine->get())) != tree_identity))
    return record_inconsistent();

  if (record.phase == Phase::quarantined) {
    std::optional<UniqueFd> bin;
    if (withdrawn_exposure(record)) bin = TOLO_TRY(check_recorded_exposure(pending));
    std::vector<receipt::Entry> present;
    if (quarantine) present = TOLO_TRY(verify_removed_tree(pending, quarantine->get()));
    if (quarantine && record.damaged_identity) {
      quarantine.reset();
      TOLO_TRY_VOID(check_removal_context(pending));
      TOLO_TRY_VOID(set_aside_entry(prefix, record.quarantine, prefix, record.quarantine, record.version));
    } else if (quarantine) {
      TOLO_TRY_VOID(remove_observed_entries(quarantine->get(), present));
      TOLO_TRY_VOID(check_removal_context(pending));
      TOLO_TRY_VOID(remove_directory_through(prefix, record.quarantine, quarantine->get()));
      TOLO_TRY_VOID(sync_prefix_directory(prefix));
    }
    if (bin) TOLO_TRY_VOID(withdraw_exposure(pending, bin->get()));
    record.phase = Phase::cleaned;
    TOLO_TRY_VOID(write_removal_record(pending));
  }

  TOLO_TRY_VOID(delete_version_receipt(pending));
  TOLO_TRY_VOID(check_removal_context(pending));
  if (!record.operation) return record_inconsistent();
  Outcome outcome = Outcome::removal(!record.tree_absent);
  // A member found put there since a stop went to the same directory, which
  // is named once it stands.
  outcome.set_aside =
      standing_set_aside(prefix, removal_set_aside(record).value_or(set_aside_directory(record.quarantine)));
  TOLO_TRY_VOID(finish_software_operation(prefix, *record.operation, removal_record_key(record.command), outcome));
  return sync_prefix_directory(prefix);
}

Result<std::optional<PendingRemoval>> finish_removal(PrefixAt held, std::string_view command) {
  if (!is_plain_name(command)) return record_inconsistent();
  UniqueFd prefix = TOLO_TRY(duplicate_held(held.fd));
  const StoredRecord stored = TOLO_TRY(read_software_record(prefix.get(), removal_record_key(command)));
  if (!stored.payload) return std::optional<PendingRemoval>{};
  PendingRemoval pending{std::string(held.path), std::move(prefix), TOLO_TRY(decode_removal_record(*stored.payload))};
  const removal::Record& r = pending.record;
  if ((r.schema_version != 1 && r.schema_version != 2) || (r.schema_version == 1 && r.operation)) return record_inconsistent();
  if (r.command != command || !is_plain_name(r.version) || !is_plain_name(r.quarantine) ||
      !r.quarantine.starts_with(".removing-" + r.command + "-"))
    return record_inconsistent();
  if (TOLO_TRY(stat_identity(pending.prefix.get())) != r.root_identity) return fail_prefix_identity(pending.prefix.get());
  if (r.exposure && r.damaged_exposure) return record_inconsistent();
  TOLO_TRY_VOID(validate_receipt(r.receipt, pending.prefix.get(), command, r.version));
  if (r.operation) TOLO_TRY_VOID(validate_operation_binding(*r.operation));
  return std::optional<PendingRemoval>(std::move(pending));
}

Result<Outcome> run_software_removal(const SoftwarePrefix& prefix, const Intent& request, const AgentRelease& release) {
  if (request.kind != IntentKind::remove || request.command != release.command || request.version != release.version)
    return record_inconsistent();
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_recorded_software_operation(prefix, request));
  if (!row) return record_inconsistent();
  if (row->outcome) return *row->outcome;
  TOLO_TRY_VOID(check_operation_scope_unchanged(*row, prefix));
  std::optional<PendingRemoval> pending = TOLO_TRY(begin_version_removal(prefix.at(), request));
  if (!pending) {
    UniqueFd root = TOLO_TRY(reopen_locked_prefix(prefix));
    TOLO_TRY_VOID(finish_software_operation(root.get(), request.binding, std::nullopt, Outcome::removal(false)));
  } else {
    TOLO_TRY_VOID(advance_version_removal(std::move(*pending)));
  }
  row = TOLO_TRY(load_recorded_software_operation(prefix, request));
  if (!row || !row->outcome) return record_inconsistent();
  return *row->outcome;
}

}  // namespace tolo
