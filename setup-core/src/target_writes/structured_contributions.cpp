#include "setup-core/src/target_writes/structured_contributions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>

#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "home/config_edit/path_extension.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/info/build_digest.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/records/damage_proof.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

namespace {

constexpr std::string_view kMismatch = "forward configuration requires the original bound plan and unchanged owned state";

// What the check makes of the record.
enum class Verdict {
  usable,         // absent, or every entry one this path can act on
  contributions,  // entries only forward configuration can act on
  unreadable,     // damaged: no regular file within the read bound stands there
  unparsable,     // damaged: it reads, but is no record of this provider
  failed,         // reading it failed for a cause that passes
};
struct Finding {
  Verdict verdict = Verdict::usable;
  std::string why;  // names the record's path (the host's, for contributions); empty when usable
  std::error_code failure{};  // what an unreadable, unparsable or failed record was met as
  bool lost = false;  // unparsable: absent or empty, while the kept entries prove it held entries
  bool beside = false;  // unreadable: the record is sound, a name beside it is of the wrong type
  // contributions: the host is one the record enters as unproven, which no
  // backup holds from before this provider wrote into it.
  bool unproven = false;
  // failed: the call its words name as failed, when one did.
  FailedCall call{};
};

// What stands at the kept entries' name or at a staging name of the record
// or of them, or at the name of the digest record written with the
// provider state or its staging name, or at the name of a change's notes of
// the files it placed, when it is not a regular file: every write of the
// record or of the state, or the notes' open, would stop on it, so nothing
// may start over it. Each looked at without following a link; a look that fails
// proves nothing, and is named.
Finding examine_names_beside(const ResolvedTarget& target) {
  const std::string control = join_path(target.canonical_path, target.control_directory_name);
  for (const std::string& name :
       {std::string(kKeptFieldsName), staging_name(kWrittenFieldsName), staging_name(kKeptFieldsName),
        std::string(kWrittenDigestsName), staging_name(kWrittenDigestsName), std::string(kPlacedNotesName)}) {
    const std::string path = join_path(control, name);
    struct stat st {};
    const std::string shown = lossy_utf8(path);
    if (stat_held_path(path, st, false) != 0) {
      // Nothing there is sound; a look that failed is named, never taken
      // for nothing there.
      const int err = errno;
      if (err == ENOENT) continue;
      Finding failed{Verdict::failed, fmt::format("cannot look for {}: {}", shown, errno_text(err))};
      failed.call = {err, "looked for"};
      return failed;
    }
    if (S_ISREG(st.st_mode)) continue;
    std::string why = S_ISLNK(st.st_mode)   ? storage_link_error(path).message
                      : S_ISDIR(st.st_mode) ? fmt::format("{} is a directory", shown)
                                            : fmt::format("{} is not a regular file", shown);
    return {Verdict::unreadable, std::move(why), wrong_entry_type(), false, true};
  }
  return {};
}

// What puts a name beside the record right, whatever command met it.
std::string beside_way_out(const ResolvedTarget& target) {
  return fmt::format("recover-operation --target {} --json moves it aside into the backup archive, and the command "
                     "can then be run again",
                     lossy_utf8(target.canonical_path));
}

// Why an absent record at `path` was lost, when the provider state standing
// (`state`) was written by a forward operation, which always leaves the
// record beside it, and names a written path whose keys a record may own:
// with the record gone, such a file would read as written whole.
std::optional<std::string> forward_state_proves_record(std::string_view path, const ProviderState* state) {
  if (!state || !forward_road_applies(state)) return std::nullopt;
  for (const std::string& written : state->written_paths)
    if (records_keys_for(written) || contribution_parser_for_path(written))
      return fmt::format("{} is absent, but the provider state was written by forward operation {}, which leaves "
                         "the record beside it, and records {} as written, so the record was lost",
                         lossy_utf8(path), lossy_utf8(state->operation_id), lossy_utf8(written));
  return std::nullopt;
}

// A record that is absent (`absent`) or holds no entry, while the kept
// entries beside it name a path the provider state records as written: the
// record was lost, since no writer leaves the kept entries without it. A
// provider state that cannot be read proves nothing here (what reads it
// names the failure). Kept entries the disk fails to give back are the one
// proof of such a loss nothing else reads: without them nothing is decided,
// and the failure is named.
Finding examine_lost_record(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                            const std::string& path, bool absent, bool state_proves, ProviderRecords& records) {
  auto loaded = records.state();
  if (!loaded || !(*loaded)->current_state()) return {};
  const ProviderState* state = (*loaded)->current_state();
  auto proof = kept_fields_prove_record(descriptor, target.canonical_path, state->written_paths);
  if (!proof) {
    Finding failed{Verdict::failed, proof.error().rendered(), proof.error().failure};
    failed.call = proof.error().failed_call;
    return failed;
  }
  if (*proof)
    return {Verdict::unparsable,
            fmt::format("{} {}, but {} beside it keeps an entry of {}, so the record that held it was lost",
                        lossy_utf8(path), absent ? "is absent" : "holds no entry", kKeptFieldsName,
                        lossy_utf8(**proof)),
            unparsable_content(), true};
  if (state_proves && absent)
    if (auto why = forward_state_proves_record(path, state))
      return {Verdict::unparsable, std::move(*why), unparsable_content(), true};
  return {};
}

// What stands at `path` when the stable read refused it: an entry that can
// never be read as the record is damaged; anything else failed this once.
Finding classify_read_failure(const std::string& path, const ProviderError& error) {
  const std::string shown = lossy_utf8(path);
  // The system error of the call the read met, whichever way it was kept.
  const int met = error.failed_call.err != 0 ? error.failed_call.err
                  : error.cause && error.cause->kind == NamedCause::Kind::failed_call ? error.cause->err
                  : error.failure.category() == std::system_category()                ? error.failure.value()
                                                                                       : 0;
  struct stat st {};
  if (stat_held_path(path, st, false) != 0) {
    // Absent now: a read that failed with an error of its own failed, it
    // did not meet a record that went away.
    const int err = errno;
    if (err == ENOENT && !error.source) return {Verdict::failed, fmt::format("{} changed while it was read", shown)};
    Finding failed{Verdict::failed,
                   fmt::format("cannot read {}: {}", shown, err == ENOENT ? *error.source : errno_text(err))};
    failed.call = {err == ENOENT ? met : err, "read"};
    return failed;
  }
  const auto seen = [](std::string why) { return Finding{Verdict::unreadable, std::move(why), wrong_entry_type()}; };
  if (S_ISLNK(st.st_mode)) return seen(storage_link_error(path).message);
  if (S_ISDIR(st.st_mode)) return seen(fmt::format("{} is a directory", shown));
  if (!S_ISREG(st.st_mode)) return seen(fmt::format("{} is not a regular file", shown));
  if (st.st_nlink != 1) return seen(fmt::format("{} has more than one link", shown));
  if (static_cast<std::uint64_t>(st.st_size) > target_file_limits::max_file_bytes)
    return seen(fmt::format("{} holds more than {} bytes", shown, target_file_limits::max_file_bytes));
  // A file its owner may not read is named with the permission to give back.
  if ((st.st_mode & S_IRUSR) == 0) return {Verdict::failed, failed_read_error(path, EACCES).rendered()};
  if (error.source) {
    Finding failed{Verdict::failed, fmt::format("cannot read {}: {}", shown, *error.source)};
    failed.call = {met, "read"};
    return failed;
  }
  return {Verdict::failed, fmt::format("{} changed while it was read", shown)};
}

Finding examine_record(const HarnessDescriptor& descriptor, const ResolvedTarget& target, ProviderRecords& records,
                       bool state_proves = true) {
  const std::string relative = join_path(target.control_directory_name, kWrittenFieldsName);
  const std::string path = join_path(target.canonical_path, relative);
  auto observed = read_file_stably(target.canonical_path, relative);
  if (!observed) return classify_read_failure(path, observed.error());
  if (!observed->file) {
    Finding lost = examine_lost_record(descriptor, target, path, true, state_proves, records);
    return lost.verdict == Verdict::usable ? examine_names_beside(target) : lost;
  }

  auto record = parse_written_fields(observed->content);
  if (!record)
    return {Verdict::unparsable,
            observed->content.empty()
                ? fmt::format("{} is empty", lossy_utf8(path))
                : fmt::format("{} does not parse as the written-fields record", lossy_utf8(path)),
            unparsable_content()};
  if (record->empty()) {
    Finding lost = examine_lost_record(descriptor, target, path, false, state_proves, records);
    return lost.verdict == Verdict::usable ? examine_names_beside(target) : lost;
  }
  // Keys of a JSON file are this path's own. An entry for a file no
  // contribution could edit (an earlier build recorded the members of any
  // file whose content was a JSON object) says nothing: this path writes and
  // withdraws such a file whole, and forgets the entry when it does.
  // The backup path cannot take them back; the refusal names what does.
  // A file the record enters as unproven holds keys no record names: the
  // backup path leaves it in place and names the restore of the backup
  // that holds it from before this provider wrote into it. Where none does,
  // only a forward install contributed to it, and the road that takes its
  // keys out starts from the state and record standing now: the backup
  // path, which would drop them, refuses and names that road.
  std::optional<std::set<std::string, std::less<>>> unproven;
  std::optional<bool> forward_road;
  for (const auto& [entry, owned] : *record) {
    const bool forward_only = only_forward_withdraws_keys(entry);
    if (!forward_only && !owned.keys.empty()) continue;
    if (!unproven) {
      auto whole = read_written_fields(descriptor, target.canonical_path);
      unproven = whole ? unproven_paths(*whole) : std::set<std::string, std::less<>>{};
    }
    if (!unproven->contains(entry)) {
      if (forward_only) return {Verdict::contributions, entry};
      continue;
    }
    if (!forward_road) {
      auto loaded = records.state();
      forward_road = loaded && forward_road_applies((*loaded)->current_state());
    }
    if (*forward_road && !slot_before_provider_wrote(descriptor, locate_backup_pool(target).pool.path, entry))
      return {.verdict = Verdict::contributions, .why = entry, .unproven = true};
  }
  // A record naming a path outside the native namespaces is not one this
  // provider wrote; nothing may be planned over it.
  if (auto checked = check_written_fields_paths(*record, descriptor); !checked)
    return {Verdict::unparsable,
            fmt::format("{} is not a record this provider wrote: {}", lossy_utf8(path), checked.error().rendered()),
            unparsable_content()};
  return examine_names_beside(target);
}

// What puts a lost record back, whatever command met it.
std::string lost_record_way_out(const ResolvedTarget& target) {
  return fmt::format("run recover-operation --target {} --json to rebuild it", lossy_utf8(target.canonical_path));
}

// A damaged record: the forward catch-all for one that is no regular file
// within the read bound, the stale refusal for one that does not parse,
// then why and the way out.
ProtocolError damaged_record_refusal(const Finding& found, std::string_view way_out) {
  const bool unreadable = found.verdict == Verdict::unreadable;
  return ProtocolError::coded(unreadable ? ReasonCode::recovery_required : ReasonCode::stale,
                              fmt::format("{}; {}; {}", unreadable ? kForwardChangedMessage : kMismatch, found.why,
                                          way_out));
}

}  // namespace

ProtocolResult<void> refuse_structured_contributions(const HarnessDescriptor& descriptor,
                                                     const ResolvedTarget& target, ProviderRecords& records) {
  const Finding found = examine_record(descriptor, target, records);
  const std::string shown_target = lossy_utf8(target.canonical_path);
  switch (found.verdict) {
    case Verdict::usable:
      return {};
    case Verdict::contributions: {
      if (found.unproven) {
        const LoadedProviderState& loaded = *TOLO_TRY_PROTOCOL(records.state());
        return refuse(ReasonCode::unsupported_operation,
                      "this target has structured contributions that require forward recovery; {} holds keys a "
                      "forward install contributed that no record names any more, and no backup holds it from before "
                      "this provider wrote into it; {}",
                      lossy_utf8(found.why), TOLO_TRY(unproven_host_road(descriptor, shown_target, 1,
                                                                         loaded.current_state())));
      }
      return refuse(ReasonCode::unsupported_operation,
                    "this target has structured contributions that require forward recovery; {} holds keys a forward "
                    "install contributed, and a forward remove takes them back: {}",
                    lossy_utf8(found.why), TOLO_TRY(forward_remove_commands(descriptor, shown_target)));
    }
    case Verdict::failed:
    {
      ProtocolError error = ProtocolError::coded(ReasonCode::recovery_required,
                                                 fmt::format("{}; {}", kForwardChangedMessage, found.why));
      error.add("no effect was made");
      error.set_way_out(run_again_clause("the command can be run again", ", and "));
      return std::unexpected(std::move(error));
    }
    case Verdict::unreadable:
    case Verdict::unparsable:
      // The slot of the last change holds the record as it was before it,
      // so restoring that slot gives the target back with its record.
      return std::unexpected(damaged_record_refusal(
          found, found.beside ? beside_way_out(target)
                 : found.lost ? lost_record_way_out(target)
                            : fmt::format("run recover-operation --target {} --json to move it aside, then restore "
                                          "--target {}",
                                          shown_target, shown_target)));
  }
  return {};
}

std::optional<ProtocolError> damaged_written_fields_refusal(const HarnessDescriptor& descriptor,
                                                            const ResolvedTarget& target, std::string_view way_out,
                                                            ProviderRecords& records) {
  const Finding found = examine_record(descriptor, target, records);
  if (found.verdict != Verdict::unreadable && found.verdict != Verdict::unparsable) return std::nullopt;
  return damaged_record_refusal(found, found.beside ? beside_way_out(target)
                                      : found.lost ? lost_record_way_out(target)
                                                   : std::string(way_out));
}

ProtocolResult<std::string> forward_remove_commands(const HarnessDescriptor& descriptor, std::string_view target) {
  // The plan and its apply need only agree on the release digest; the one
  // the maintenance commands give their own plans serves.
  const DigestText release = TOLO_TRY(compute_provider_build_digest(descriptor));
  return fmt::format(
      "plan-operation --target {} --json --operation remove --recovery-mode forward --provider-release-digest {} "
      "--operation-id <operation-id> --expires-at <expires-at>, then apply-operation --target {} --json --plan "
      "<plan-file> --plan-digest <plan-digest> --provider-release-digest {}; the placeholders are the caller's: "
      "<operation-id> a new operation identifier, <expires-at> a time to come such as 2030-01-01T00:00:00.000Z, "
      "<plan-file> a file holding the \"plan\" member of plan-operation's answer and <plan-digest> that answer's "
      "\"plan_digest\"",
      target, release, target, release);
}

ProtocolResult<std::string> forward_install_then_remove_commands(const HarnessDescriptor& descriptor,
                                                                 std::string_view target, const NamedBundle& named,
                                                                 std::string_view bundle_file) {
  const DigestText release = TOLO_TRY(compute_provider_build_digest(descriptor));
  const auto known = [](const std::optional<std::string>& value, std::string_view placeholder) {
    return value ? *value : std::string(placeholder);
  };
  const std::string bundle =
      fmt::format("--bundle <bundle-file> --bundle-format {} --bundle-digest {} --artifact-digest {} --bundle-size "
                  "<bundle-size>",
                  known(named.format, "<bundle-format>"), known(named.digest, "<bundle-digest>"),
                  known(named.artifact_digest, "<artifact-digest>"));
  return fmt::format(
      "plan-operation --target {} --json --operation install --recovery-mode forward {} --provider-release-digest {} "
      "--operation-id <operation-id> --expires-at <expires-at>, then apply-operation --target {} --json --plan "
      "<plan-file> --plan-digest <plan-digest> --provider-release-digest {} {}, then the same two with --operation "
      "remove, a new <operation-id> and no bundle; the placeholders are the caller's: <bundle-file> {} and "
      "<bundle-size> its size in bytes, <operation-id> a new operation identifier, <expires-at> a time to come such "
      "as 2030-01-01T00:00:00.000Z, <plan-file> a file holding the \"plan\" member of plan-operation's answer and "
      "<plan-digest> that answer's \"plan_digest\"",
      target, bundle, release, target, release, bundle, bundle_file);
}

ProtocolResult<std::string> unproven_host_road(const HarnessDescriptor& descriptor, std::string_view target,
                                               std::size_t hosts, const ProviderState* state) {
  const NamedBundle named = state ? NamedBundle{state->bundle_format, state->bundle_digest, state->artifact_digest}
                                  : NamedBundle{};
  return fmt::format(
      "the forward install that contributed them, planned again with the bundle it applied, records them again "
      "where {} still holds what that install put there, and a forward remove then takes them out: {}",
      hosts == 1 ? "the file" : "each file",
      TOLO_TRY(forward_install_then_remove_commands(descriptor, target, named, "the bundle of that digest")));
}

bool forward_road_applies(const ProviderState* state) { return state && !state->backup_ref; }

std::optional<std::string> damaged_written_fields(const HarnessDescriptor& descriptor, const ResolvedTarget& target,
                                                  ProviderRecords& records) {
  Finding found = examine_record(descriptor, target, records);
  if (proves_damage(found.failure) && !found.beside) return std::move(found.why);
  return std::nullopt;
}

ProtocolResult<std::optional<std::string>> written_fields_damage(const HarnessDescriptor& descriptor,
                                                                 const ResolvedTarget& target,
                                                                 ProviderRecords& records) {
  Finding found = examine_record(descriptor, target, records, false);
  if (found.verdict == Verdict::failed)
    return std::unexpected(ProtocolError::coded(ReasonCode::provider_unavailable, std::move(found.why)));
  if (proves_damage(found.failure) && !found.beside) return std::optional<std::string>(std::move(found.why));
  return std::optional<std::string>();
}

ProtocolResult<std::optional<Observation>> observe_written_fields(const HarnessDescriptor& descriptor,
                                                                  const ResolvedTarget& target) {
  const std::string relative = written_fields_relative_path(descriptor);
  auto observed = read_file_stably(target.canonical_path, relative);
  if (observed) return std::optional<Observation>(std::move(*observed));
  // A failed call proves nothing, and is not taken for an absent record.
  Finding found = classify_read_failure(join_path(target.canonical_path, relative), observed.error());
  if (found.verdict == Verdict::failed) {
    ProtocolError error = ProtocolError::coded(ReasonCode::provider_unavailable, std::move(found.why));
    error.failed_call = found.call;
    return std::unexpected(std::move(error));
  }
  return std::optional<Observation>();
}

ProtocolResult<std::optional<std::string>> lost_by_forward_state(const HarnessDescriptor& descriptor,
                                                                  const ResolvedTarget& target,
                                                                  ProviderRecords& records) {
  const std::string path = join_path(target.canonical_path, written_fields_relative_path(descriptor));
  const std::optional<Observation> observed = TOLO_TRY(observe_written_fields(descriptor, target));
  if (!observed || observed->file) return std::optional<std::string>();
  auto loaded = records.state();
  if (!loaded) {
    if (proves_damage(loaded.error())) return std::optional<std::string>();
    return std::unexpected(to_protocol_error(std::move(loaded).error()));
  }
  return forward_state_proves_record(path, (*loaded)->current_state());
}

}  // namespace tolo
