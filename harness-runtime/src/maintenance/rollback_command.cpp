#include "harness-runtime/src/maintenance/rollback_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "harness-runtime/src/maintenance/report_text.hpp"
#include "platform/unicode.hpp"
#include "software/admission/pending_way_out.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/listing/installed_versions.hpp"
#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/receipt.hpp"
#include "software/records/store_records.hpp"
#include "software/rollback/version_rollback.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

// A prefix that is there but could not be listed holds versions nobody can
// tell; saying it holds none would be untrue.
std::unexpected<ProtocolError> unlisted_prefix(const NamedCause& cause) {
  ProtocolError error = ProtocolError::coded(ReasonCode::provider_unavailable, fmt::format("cannot list {}", cause.text()));
  error.failed_call = {cause.err, "listed"};
  error.set_way_out(run_again_clause(fmt::format("{}the same command can be run again", once_put_right(cause.err))));
  return std::unexpected(std::move(error));
}

// Under the lock and before anything else: a pending software operation
// refuses the rollback, except a rollback to the same version that stopped
// after recording its switch, which this one finishes (its record given).
// A stopped rollback whose version's tree no longer matches its receipt is
// ended first; a rollback to that version is then refused, naming the
// install that repairs the tree, and one to another goes on.
Result<std::optional<SwitchRecord>> refuse_pending(const SoftwarePrefix& locked, std::string_view command,
                                                   std::string_view to) {
  if (std::optional<EndedRollback> ended = TOLO_TRY(end_stopped_rollback(locked.at(), command));
      ended && ended->version == to && ended->refusal)
    return std::unexpected(std::move(*ended->refusal));
  UniqueFd prefix = TOLO_TRY(reopen_locked_prefix(locked));
  std::optional<SwitchRecord> left = TOLO_TRY(load_switch_record(prefix.get(), command));
  if (!left) {
    TOLO_TRY_VOID(refuse_pending_software_operation_at(command, prefix.get(), locked.path, std::nullopt));
    return left;
  }
  if (!TOLO_TRY(only_rollback_pending(prefix.get(), command))) {
    ProviderError error = make_pending_software_operation_error();
    if (std::optional<std::string> way_out = pending_software_way_out(prefix.get(), locked.path, command))
      error.set_way_out(Clause{std::move(*way_out)});
    return std::unexpected(std::move(error));
  }
  if (left->version != to)
    return fail(ErrorCode::recovery_required,
                "a rollback of {} to {} under {} stopped before it ended; run rollback --to {} --prefix {} to finish "
                "it first",
                command, left->version, locked.path, left->version, locked.path);
  return left;
}

// The rollback under the held lock; gives the command path it now names.
Result<std::string> roll_back_locked(const SoftwarePrefix& locked, std::string_view command, const std::string& to,
                                     std::optional<SwitchRecord> left) {
  UniqueFd prefix = TOLO_TRY(reopen_locked_prefix(locked));
  if (left) {
    // The same rollback, stopped after recording its switch, finishes from
    // what it recorded.
    VerifiedVersion version{locked.path, std::move(prefix), std::move(*left)};
    std::string path = build_bin_command_path(version);
    TOLO_TRY_VOID(rollback_to_version(std::move(version)));
    return path;
  }
  std::optional<Receipt> receipt = TOLO_TRY(load_software_receipt(prefix.get(), command, to));
  // A tree no receipt names (its records lost with the store): nothing can
  // tell it is the release's, so an install checks it from the artifact.
  if (!receipt)
    return fail(ErrorCode::recovery_required,
                "{}; {} has no receipt in the records of {}, and rollback exposes only a version it can check against "
                "its receipt: software_install of {} installs it again and exposes it",
                kSoftwareRecordMessage, join_path(locked.path, to), locked.path, to);
  ExposureSnapshot found = TOLO_TRY(ensure_bin_and_find_exposure(locked.at(), command, receipt->member));
  // A damaged exposure of the switch's own forms (its version's tree gone
  // or changed, a member missing, the command pointed elsewhere) is
  // replaced as it stands; the damaged tree is left for its own repair.
  // A rollback sets nothing aside; an install of the same version does.
  if (found.damaged)
    if (std::optional<std::string> foreign = describe_foreign_member(locked.path, found.snapshot))
      return fail(ErrorCode::recovery_required,
                  "{}; {} this provider did not make, and rollback moves nothing aside: software_install of {} sets "
                  "it aside and exposes {}",
                  kSoftwareRecordMessage, *foreign, to, to);
  SwitchRecord record{1, std::string(command), to, receipt->member, TOLO_TRY(compute_receipt_digest(*receipt)),
                      std::move(found.snapshot)};
  VerifiedVersion version{locked.path, std::move(prefix), std::move(record)};
  TOLO_TRY_VOID(verify_version_receipt(version));
  // Nothing changes on the disk before the switch records its own row (or,
  // with nothing to switch, before this row is deleted again), so this row
  // reaches the disk with that write.
  TOLO_TRY_VOID(deferred_software_write(version.prefix_fd.get(), [&] {
    return write_switch_record(version.prefix_fd.get(), build_switch_record_key(command), version.record);
  }));
  std::string path = build_bin_command_path(version);
  TOLO_TRY_VOID(rollback_to_version(std::move(version)));
  return path;
}

// A link met where the prefix keeps a directory is never followed. Moved
// away, the version's own tree leaves it uninstalled, and an install puts it
// back; anything else in the way gone, the rollback goes on.
ProviderError with_way_past_link(ProviderError error, std::string_view prefix, std::string_view to) {
  if (!names_link_in_prefix(error.mark) || !error.cause) return error;
  if (error.cause->path.ends_with(fmt::format("/{}", to)))
    error.way_out = Clause{
        fmt::format("move it out of the prefix, then software_install of {} installs it again and exposes it", to),
        ": "};
  else
    error.way_out =
        Clause{fmt::format("move it out of the prefix, then run rollback --to {} --prefix {} again", to, prefix), ": "};
  return error;
}

}  // namespace

ProtocolResult<void> roll_back_software(const HarnessDescriptor& descriptor, const std::string& prefix,
                                        const std::optional<std::string>& to) {
  const std::string_view command = descriptor.release_catalog->command;
  const InstalledVersions before = list_installed_versions(prefix, command);
  if (before.unlisted) return unlisted_prefix(*before.unlisted);
  if (!to) {
    if (before.versions.empty())
      return refuse(ReasonCode::provider_unavailable, "rollback requires --to <version>, and {} holds none", prefix);
    return refuse(ReasonCode::provider_unavailable, "rollback requires --to <version>; {} holds {}", prefix,
                  fmt::join(before.versions, ", "));
  }
  // The lock opens the prefix by its absolute path; a relative one is named
  // as such rather than met as a prefix that is not what it was.
  if (!prefix.starts_with('/'))
    return refuse(ReasonCode::provider_unavailable, "--prefix {} is not an absolute path", quoted(prefix));
  const auto not_installed = [&](const InstalledVersions& installed,
                                  std::string_view path) -> std::optional<ProtocolError> {
    if (installed.versions.empty())
      return to_protocol_error(ProviderError{
          ErrorCode::invalid_target, fmt::format("{} holds no installed version of {}", path, command), std::nullopt});
    if (std::find(installed.versions.begin(), installed.versions.end(), *to) == installed.versions.end())
      return to_protocol_error(ProviderError{
          ErrorCode::invalid_target,
          fmt::format("{} is not installed under {}; it holds {}", *to, path, fmt::join(installed.versions, ", ")),
          std::nullopt});
    return std::nullopt;
  };
  // Without the software directory no operation is pending, and a rollback
  // that has nothing to go to is refused before the lock would create that
  // directory: a refused command leaves nothing it created.
  if (struct stat st {}; ::lstat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                         ::lstat(join_path(prefix, kSoftwareControlDirectory).c_str(), &st) != 0 && errno == ENOENT)
    if (std::optional<ProtocolError> absent = not_installed(before, prefix)) return std::unexpected(std::move(*absent));
  // A call that failed on the way leaves at most the switch record, which
  // the same rollback run again takes up and finishes.
  const auto refused = [](ProviderError error) {
    add_run_again(error);
    return std::unexpected(to_protocol_error(std::move(error)));
  };
  // The store is read only under the lock; holding it rolls back a
  // transaction a killed run left half written, and changes nothing else
  // until the switch is recorded.
  auto taken = lock_software_prefix(prefix);
  if (!taken) return refused(std::move(taken).error());
  const SoftwarePrefix locked = std::move(*taken);
  if (auto rechecked = recheck_locked_prefix(locked); !rechecked) return refused(std::move(rechecked).error());
  auto pending = refuse_pending(locked, command, *to);
  if (!pending) return refused(std::move(pending).error());
  std::optional<SwitchRecord> left = std::move(*pending);
  const InstalledVersions installed = list_installed_versions(locked.at(), command);
  if (installed.unlisted) return unlisted_prefix(*installed.unlisted);
  if (std::optional<ProtocolError> absent = not_installed(installed, locked.path))
    return std::unexpected(std::move(*absent));
  if (!is_plain_name(command) || !is_plain_name(*to)) return std::unexpected(to_protocol_error(make_software_record_error()));
  Result<std::string> rolled = roll_back_locked(locked, command, *to, std::move(left));
  if (!rolled) return refused(with_way_past_link(std::move(rolled).error(), prefix, *to));
  const std::string& path = *rolled;
  print_line(fmt::format("{} now runs {}.", path, *to));
  if (before.exposed && *before.exposed != *to)
    print_line(fmt::format("  it ran {} before this, and that tree is still here", *before.exposed));
  return {};
}

}  // namespace tolo
