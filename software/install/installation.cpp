#include "software/install/installation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>

#include "software/admission/operation_admission.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/exposure_switch.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/extraction/extraction.hpp"
#include "software/install/resume.hpp"
#include "software/install/tree_removal.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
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

Result<void> recheck(const RecordedInstallation& installation) {
  return recheck_prefix_and_operation(installation.prefix_path, installation.prefix.get(),
                                      installation.record.root_identity, installation.record.operation);
}

Result<void> rename_in(int dir, const std::string& from, const std::string& to) {
  if (const int err = rename_entry(dir, from, dir, to); err != 0) return fail_write(err, dir);
  return {};
}

// The artifact is the build's, still as verified, and read from its start.
Result<void> ready_artifact(const ReleaseBuild& build, VerifiedArtifact& artifact) {
  if (artifact.length() != build.size || artifact.planned_sha256() != build.sha256)
    return fail(ErrorCode::integrity_mismatch, "{}", kArtifactDiffersMessage);
  TOLO_TRY_VOID(check_artifact_stable(artifact));
  artifact.restart_reading();
  return {};
}

// Makes the recorded stage directory and notes its identity in the record
// (the caller writes it before anything goes in).
Result<void> make_stage(RecordedInstallation& installation) {
  installation::Record& record = installation.record;
  const int prefix = installation.prefix.get();
  TOLO_TRY_VOID(recheck(installation));
  if (const int err = make_directory(prefix, record.stage, 0777); err != 0) return fail_write(err, prefix);
  std::optional<UniqueFd> stage = TOLO_TRY(open_entry_if_present(prefix, record.stage));
  if (!stage) return record_inconsistent();
  record.stage_identity = TOLO_TRY(stat_identity(stage->get()));
  TOLO_TRY_VOID(sync_prefix_directory(stage->get()));
  return sync_prefix_directory(prefix);
}

// Extracts the artifact into the recorded stage, which must still be the
// directory recorded; gives the number of entries. The artifact is finished
// (checked unchanged and closed).
Result<std::uint64_t> extract_into_stage(RecordedInstallation& installation, const ReleaseBuild& build,
                                         VerifiedArtifact artifact) {
  const installation::Record& record = installation.record;
  const int prefix = installation.prefix.get();
  TOLO_TRY_VOID(recheck(installation));
  const std::string stage_path = join_path(installation.prefix_path, record.stage);
  std::uint64_t files = 0;
  {
    UniqueFd stage = TOLO_TRY(check_entry_identity(prefix, record.stage, TOLO_TRY(require_stage_identity(record))));
    const std::uint64_t budget = extraction_budget(build.size);
    std::vector<ExtractedEntry> entries;
    switch (build.kind) {
      case ArchiveKind::tar_gz: entries = TOLO_TRY(extract_tar_gz(artifact, stage_path, budget, stage.get())); break;
      case ArchiveKind::zip: entries = TOLO_TRY(extract_zip(artifact, stage_path, budget, stage.get())); break;
    }
    if (!find_archive_entry(entries, record.member))
      return fail(ErrorCode::integrity_mismatch, "the archive does not contain {}, which the plan named as the executable",
                  record.member);
    files = entries.size();
  }
  TOLO_TRY_VOID(finish_verified_artifact(std::move(artifact)));
  return files;
}

// An installation whose changed promoted tree was set aside: the artifact's
// tree is extracted again into the recorded stage, sealed anew (the stage
// directory's own mode follows the umask of the run that makes it) and
// renamed into place; then the installation is finished as any promoted one.
Result<void> extract_tree_again(RecordedInstallation& installation, const ReleaseBuild& build,
                                VerifiedArtifact artifact) {
  installation::Record& record = installation.record;
  const int prefix = installation.prefix.get();
  if (!awaits_tree_again(record) || record.artifact_sha256 != build.sha256) return record_inconsistent();
  TOLO_TRY_VOID(ready_artifact(build, artifact));
  TOLO_TRY_VOID(recheck(installation));
  if (TOLO_TRY(open_entry_if_present(prefix, record.stage)) || TOLO_TRY(open_entry_if_present(prefix, record.version)))
    return record_inconsistent();
  TOLO_TRY_VOID(make_stage(installation));
  TOLO_TRY_VOID(write_installation_record(installation));
  const std::uint64_t files = TOLO_TRY(extract_into_stage(installation, build, std::move(artifact)));
  if (files < 1 || files > kInstalledFilesLimit) return record_inconsistent();
  const Identity stage_identity = TOLO_TRY(require_stage_identity(record));
  {
    UniqueFd stage = TOLO_TRY(check_entry_identity(prefix, record.stage, stage_identity));
    record.sealed_digest = TOLO_TRY(digest_stage_tree(stage.get()));
  }
  record.files = files;
  TOLO_TRY_VOID(write_installation_record(installation));
  TOLO_TRY_VOID(rename_in(prefix, record.stage, record.version));
  TOLO_TRY(check_entry_identity(prefix, record.version, stage_identity));
  TOLO_TRY_VOID(sync_prefix_directory(prefix));
  TOLO_TRY_VOID(expose_installation(installation));
  return complete_installation(installation);
}

}  // namespace

Result<Identity> require_stage_identity(const installation::Record& record) {
  if (!record.stage_identity) return record_inconsistent();
  return *record.stage_identity;
}

Result<Outcome> run_software_install(const SoftwarePrefix& prefix, const Intent& request, const AgentRelease& release,
                                     const ReleaseBuild& build, VerifiedArtifact artifact) {
  if (request.kind == IntentKind::remove || request.command != release.command || request.version != release.version)
    return record_inconsistent();
  std::optional<SoftwareOperationRow> row = TOLO_TRY(load_recorded_software_operation(prefix, request));
  if (!row) return record_inconsistent();
  if (row->outcome) return *row->outcome;
  if (std::optional<RecordedInstallation> installation =
          TOLO_TRY(continue_installation(prefix.at(), request.command))) {
    // Left recorded by the resume only while it waits for its tree again.
    const installation::Record& record = installation->record;
    if (!record.operation || !operation_bindings_equal(*record.operation, request.binding) ||
        record.version != request.version)
      return record_inconsistent();
    TOLO_TRY_VOID(extract_tree_again(*installation, build, std::move(artifact)));
  } else {
    TOLO_TRY_VOID(check_operation_outside_unchanged(*row, prefix));
    TOLO_TRY(install_software_version(release, build, std::move(artifact), prefix.at(), request));
  }
  row = TOLO_TRY(load_recorded_software_operation(prefix, request));
  if (!row || !row->outcome) return record_inconsistent();
  return *row->outcome;
}

Result<InstalledVersion> install_software_version(const AgentRelease& release, const ReleaseBuild& build,
                                                  VerifiedArtifact artifact, PrefixAt held,
                                                  const Intent& request) {
  const std::string_view prefix_path = held.path;
  const std::string& command = request.command;
  const std::string& version = request.version;
  TOLO_TRY_VOID(refuse_pending_software_operation_at(command, held.fd, prefix_path, request.binding));
  TOLO_TRY_VOID(ready_artifact(build, artifact));

  const std::string tree_path = join_path(prefix_path, version);
  const std::string member(build.entry_member.empty() ? std::string_view(command) : build.entry_member);
  if (!is_plain_name(command) || !is_plain_name(version) || !is_plain_relative_path(member) ||
      !is_sha256_digest(build.sha256))
    return record_inconsistent();
  (void)release;

  // The prefix exists: it is locked. It is opened, never created here.
  RecordedInstallation installation{std::string(prefix_path), TOLO_TRY(duplicate_held(held.fd)), {}};
  const int prefix = installation.prefix.get();
  TOLO_TRY_VOID(require_active_operation(prefix, request.binding));
  if (TOLO_TRY(software_record_exists(prefix, installation_record_key(command)))) return record_inconsistent();

  installation::Record& record = installation.record;
  std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(prefix, version));
  std::optional<Receipt> receipt = TOLO_TRY(load_software_receipt(prefix, command, version));
  // A receipt whose tree is gone (deleted by hand) describes nothing left to
  // keep: the version is installed as if new, and its receipt written over.
  if (receipt && tree && TOLO_TRY(tree_matches_receipt(*receipt, tree->get()))) {
    record.previous_digest = receipt->tree_digest;
    record.previous_entries = receipt->entries;
  } else if (receipt && tree) {
    // Changed since its receipt was written (edited in place, a file added
    // or lost): taken as found, and set aside whole once the new tree
    // stands in its place.
    StageObservation seen = TOLO_TRY(check_stage_digest(tree->get()));
    record.previous_digest = std::move(seen.digest);
    record.previous_entries = std::move(seen.entries);
    record.previous_damaged = true;
  } else if (tree) {
    StageObservation seen = TOLO_TRY(check_stage_digest(tree->get()));
    record.previous_digest = std::move(seen.digest);
    record.previous_entries = std::move(seen.entries);
    record.legacy = true;
  }
  if (tree) {
    record.previous_identity = TOLO_TRY(stat_identity(tree->get()));
    tree.reset();
  }

  ExposureSnapshot exposure = TOLO_TRY(ensure_bin_and_find_exposure(held, command, member));
  record.launch = std::move(exposure.snapshot);
  record.launch_damaged = exposure.damaged;
  const std::string token = TOLO_TRY(make_unique_token());
  record.schema_version = installation::kRecordSchemaVersion;
  record.command = command;
  record.version = version;
  record.member = member;
  record.stage = installation_stage_name(command, token);
  record.quarantine = fmt::format(".replaced-{}-{}", command, token);
  record.root_identity = TOLO_TRY(stat_identity(prefix));
  record.artifact_sha256 = std::string(build.sha256);
  record.operation = request.binding;
  record.phase = installation::Phase::preparing;
  TOLO_TRY_VOID(write_installation_record(installation));

  TOLO_TRY_VOID(make_stage(installation));
  record.phase = installation::Phase::extracting;
  TOLO_TRY_VOID(write_installation_record(installation));
  const std::uint64_t files = TOLO_TRY(extract_into_stage(installation, build, std::move(artifact)));
  TOLO_TRY_VOID(record_extracted_files(installation, files));
  TOLO_TRY_VOID(promote_stage(installation));
  TOLO_TRY_VOID(expose_installation(installation));
  TOLO_TRY_VOID(complete_installation(installation));
  return InstalledVersion{version, tree_path, join_path(join_path(prefix_path, "bin"), command), files};
}

Result<void> record_extracted_files(RecordedInstallation& installation, std::uint64_t files) {
  if (installation.record.phase != installation::Phase::extracting || files < 1 || files > kInstalledFilesLimit)
    return record_inconsistent();
  installation.record.files = files;
  // Nothing changes on the disk before promote_stage records its seal, so
  // the count reaches the disk with that write: a stop before it finds the
  // stage unsealed and removes it, with or without a count.
  return deferred_software_write(installation.prefix.get(),
                                 [&] { return write_installation_record(installation); });
}

Result<void> promote_stage(RecordedInstallation& installation) {
  installation::Record& record = installation.record;
  const int prefix = installation.prefix.get();
  TOLO_TRY_VOID(recheck(installation));
  TOLO_TRY_VOID(
      check_exposure_current(record.launch, installation.at(), record.command, launch_stamps(record)));
  const Identity stage_identity = TOLO_TRY(require_stage_identity(record));
  {
    UniqueFd stage = TOLO_TRY(check_entry_identity(prefix, record.stage, stage_identity));
    if (TOLO_TRY(open_entry_if_present(prefix, record.quarantine))) return record_inconsistent();
    std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(prefix, record.version));
    if (tree) {
      if (!record.previous_identity || TOLO_TRY(stat_identity(tree->get())) != *record.previous_identity)
        return record_inconsistent();
    } else if (record.previous_identity) {
      return record_inconsistent();
    }
    const DigestText staged = TOLO_TRY(digest_stage_tree(stage.get()));
    if (tree) {
      const DigestText present = TOLO_TRY(digest_stage_tree(tree->get()));
      if (!record.previous_digest || present != *record.previous_digest) return record_inconsistent();
      // A tree found without a receipt is adopted only where it is the
      // artifact's own; other bytes there are someone's, set aside whole
      // once the new tree stands, as a tree found changed is.
      if (record.legacy && staged != present) {
        record.legacy = false;
        record.previous_damaged = true;
      }
    } else if (record.previous_digest) {
      return record_inconsistent();
    }
    record.sealed_digest = staged;
  }
  record.phase = installation::Phase::promoting;
  TOLO_TRY_VOID(write_installation_record(installation));

  if (record.previous_identity) {
    TOLO_TRY_VOID(rename_in(prefix, record.version, record.quarantine));
    TOLO_TRY(check_entry_identity(prefix, record.quarantine, *record.previous_identity));
    TOLO_TRY_VOID(sync_prefix_directory(prefix));
  }
  TOLO_TRY_VOID(rename_in(prefix, record.stage, record.version));
  // The rename moves the sealed directory itself, so the name must now lead
  // to it; its contents are digested again against the seal when the
  // receipt is written, before the operation can finish.
  TOLO_TRY(check_entry_identity(prefix, record.version, stage_identity));
  TOLO_TRY_VOID(sync_prefix_directory(prefix));
  record.phase = installation::Phase::promoted;
  // The next record write (the exposure switch's first, or the receipt)
  // comes before anything else changes on the disk; until it commits this
  // phase, the new tree in place already makes the installation one to
  // finish, never to undo.
  return deferred_software_write(prefix, [&] { return write_installation_record(installation); });
}

Result<std::optional<UniqueFd>> check_displaced_tree(const RecordedInstallation& installation) {
  const installation::Record& record = installation.record;
  std::optional<UniqueFd> quarantine = TOLO_TRY(open_entry_if_present(installation.prefix.get(), record.quarantine));
  if (!quarantine) return quarantine;
  if (!record.previous_identity || TOLO_TRY(stat_identity(quarantine->get())) != *record.previous_identity ||
      !record.previous_entries)
    return record_inconsistent();
  return quarantine;
}

Result<void> complete_installation(RecordedInstallation& installation) {
  installation::Record& record = installation.record;
  const int prefix = installation.prefix.get();
  TOLO_TRY_VOID(recheck(installation));
  const Identity stage_identity = TOLO_TRY(require_stage_identity(record));
  TOLO_TRY(check_entry_identity(prefix, record.version, stage_identity));
  std::optional<UniqueFd> displaced = TOLO_TRY(check_displaced_tree(installation));
  if (!record.sealed_digest) return record_inconsistent();
  // A displaced tree is emptied entry by entry only while it holds nothing
  // but its recorded entries. One that has gained or changed anything since
  // (a program still running in it wrote there) is set aside whole, as a
  // tree found damaged is, and recorded so before it is moved.
  std::vector<receipt::Entry> present;
  if (displaced && !record.previous_damaged) {
    std::optional<std::vector<receipt::Entry>> seen =
        TOLO_TRY(observe_recorded_entries(displaced->get(), *record.previous_entries));
    if (seen) {
      present = std::move(*seen);
    } else {
      record.previous_damaged = true;
      // Adopting a tree without a receipt is decided before promotion; what
      // stands aside now is only the tree as found.
      record.legacy = false;
      TOLO_TRY_VOID(write_installation_record(installation));
    }
  }
  // Without a displaced tree to remove, the receipt reaches the disk with
  // the operation's end: a stop before that finds the installation promoted
  // and writes the receipt again.
  const auto write_receipt = [&] {
    return write_installation_receipt(prefix, record.command, record.version, record.member, record.artifact_sha256,
                                      *record.sealed_digest, stage_identity);
  };
  TOLO_TRY_VOID(displaced ? write_receipt() : deferred_software_write(prefix, write_receipt));
  if (displaced && record.previous_damaged) {
    TOLO_TRY_VOID(recheck(installation));
    displaced.reset();
    TOLO_TRY(check_entry_identity(prefix, record.quarantine, *record.previous_identity));
    TOLO_TRY_VOID(set_aside_entry(prefix, record.quarantine, prefix, record.quarantine, record.version));
  } else if (displaced) {
    TOLO_TRY_VOID(remove_observed_entries(displaced->get(), present));
    TOLO_TRY_VOID(recheck(installation));
    TOLO_TRY_VOID(remove_directory_through(prefix, record.quarantine, displaced->get()));
    TOLO_TRY_VOID(sync_prefix_directory(prefix));
  }
  if (!record.files || !record.operation) return record_inconsistent();
  Outcome outcome = Outcome::installed(*record.files);
  // A member found in the switch's way after a stop goes to the same
  // directory, which is named once it stands.
  outcome.set_aside =
      standing_set_aside(prefix, installation_set_aside(record).value_or(set_aside_directory(record.quarantine)));
  TOLO_TRY_VOID(
      finish_software_operation(prefix, *record.operation, installation_record_key(record.command), outcome));
  return sync_prefix_directory(prefix);
}

Result<void> expose_installation(RecordedInstallation& installation) {
  const installation::Record& record = installation.record;
  if (sets_members_aside(record)) {
    const int prefix = installation.prefix.get();
    TOLO_TRY_VOID(recheck(installation));
    std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(prefix, "bin"));
    if (!bin) return record_inconsistent();
    for (std::size_t k = 0; k < record.launch.entries.size(); ++k) {
      const ExposureEntry& member = record.launch.entries[k];
      if (!member.stamp || !is_foreign_member(k, *member.stamp)) continue;
      // Moved only while it is still the member found, whatever a file of it
      // holds by now; once it is gone (an earlier run moved it) or anything
      // else stands there, the switch decides.
      if (TOLO_TRY(look_at_found_member(bin->get(), member.name, *member.stamp, kExposureMemberLimits[k])) ==
          FoundFile::same) {
        TOLO_TRY_VOID(commit_deferred_software_writes(prefix));
        TOLO_TRY_VOID(set_aside_entry(prefix, record.quarantine, bin->get(), member.name, "bin/" + member.name));
      }
    }
  }
  return expose_installed_command(installation);
}

Result<void> write_installation_receipt(int prefix, std::string_view command, std::string_view version,
                                        std::string_view member, std::string_view artifact_sha256,
                                        std::string_view sealed_digest, const Identity& stage_identity) {
  std::optional<UniqueFd> tree = TOLO_TRY(open_entry_if_present(prefix, version));
  if (!tree) return record_inconsistent();
  StageObservation seen = TOLO_TRY(check_stage_digest(tree->get()));
  if (TOLO_TRY(stat_identity(tree->get())) != stage_identity || !is_sha256_digest(artifact_sha256) ||
      seen.digest != sealed_digest)
    return record_inconsistent();
  Receipt receipt;
  receipt.command = std::string(command);
  receipt.version = std::string(version);
  receipt.member = std::string(member);
  receipt.artifact_sha256 = std::string(artifact_sha256);
  receipt.tree_digest = std::string(sealed_digest);
  receipt.entries = std::move(seen.entries);
  receipt.root_identity = TOLO_TRY(stat_identity(prefix));
  receipt.tree_identity = stage_identity;
  return write_software_receipt(prefix, command, version, receipt);
}

}  // namespace tolo
