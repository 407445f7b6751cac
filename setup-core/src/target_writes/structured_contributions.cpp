#include "setup-core/src/target_writes/structured_contributions.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "home/written_fields/written_fields.hpp"
#include "platform/unicode.hpp"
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
};

// What stands at `path` when the stable read refused it: an entry that can
// never be read as the record is damaged; anything else failed this once.
Finding classify_read_failure(const std::string& path, const ProviderError& error) {
  const std::string shown = lossy_utf8(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Absent now: a read that failed with an error of its own failed, it
    // did not meet a record that went away.
    if (errno == ENOENT && !error.source) return {Verdict::failed, fmt::format("{} changed while it was read", shown)};
    return {Verdict::failed,
            fmt::format("cannot read {}: {}", shown, errno == ENOENT ? *error.source : errno_text(errno))};
  }
  const auto seen = [](std::string why) { return Finding{Verdict::unreadable, std::move(why), wrong_entry_type()}; };
  if (S_ISLNK(st.st_mode)) return seen(storage_link_error(path).message);
  if (S_ISDIR(st.st_mode)) return seen(fmt::format("{} is a directory", shown));
  if (!S_ISREG(st.st_mode)) return seen(fmt::format("{} is not a regular file", shown));
  if (st.st_nlink != 1) return seen(fmt::format("{} has more than one link", shown));
  if (static_cast<std::uint64_t>(st.st_size) > target_file_limits::max_file_bytes)
    return seen(fmt::format("{} holds more than {} bytes", shown, target_file_limits::max_file_bytes));
  if (error.source) return {Verdict::failed, fmt::format("cannot read {}: {}", shown, *error.source)};
  return {Verdict::failed, fmt::format("{} changed while it was read", shown)};
}

Finding examine_record(const HarnessDescriptor& descriptor, const ResolvedTarget& target) {
  const std::string relative = join_path(target.control_directory_name, kWrittenFieldsName);
  const std::string path = join_path(target.canonical_path, relative);
  auto observed = read_file_stably(target.canonical_path, relative);
  if (!observed) return classify_read_failure(path, observed.error());
  if (!observed->file) return {};

  auto record = parse_written_fields(observed->content);
  if (!record)
    return {Verdict::unparsable,
            observed->content.empty()
                ? fmt::format("{} is empty", lossy_utf8(path))
                : fmt::format("{} does not parse as the written-fields record", lossy_utf8(path)),
            unparsable_content()};
  // Keys of a JSON file are this path's own. An entry for a file no
  // contribution could edit (an earlier build recorded the members of any
  // file whose content was a JSON object) says nothing: this path writes and
  // withdraws such a file whole, and forgets the entry when it does.
  // The backup path cannot take them back; the refusal names what does.
  for (const auto& [entry, keys] : *record)
    if (only_forward_withdraws_keys(entry)) return {Verdict::contributions, entry};
  // A record naming a path outside the native namespaces is not one this
  // provider wrote; nothing may be planned over it.
  if (auto checked = check_written_fields_paths(*record, descriptor); !checked)
    return {Verdict::unparsable,
            fmt::format("{} is not a record this provider wrote: {}", lossy_utf8(path), checked.error().message),
            unparsable_content()};
  return {};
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
                                                     const ResolvedTarget& target) {
  const Finding found = examine_record(descriptor, target);
  const std::string shown_target = lossy_utf8(target.canonical_path);
  switch (found.verdict) {
    case Verdict::usable:
      return {};
    case Verdict::contributions:
      return refuse(ReasonCode::unsupported_operation,
                    "this target has structured contributions that require forward recovery; {} holds keys a forward "
                    "install contributed, and a forward remove takes them back: plan-operation --target {} "
                    "--operation remove --recovery-mode forward, then apply-operation with its plan",
                    lossy_utf8(found.why), shown_target);
    case Verdict::failed:
      return refuse(ReasonCode::recovery_required, "{}; {}; no effect was made, and the command can be run again",
                    kForwardChangedMessage, found.why);
    case Verdict::unreadable:
    case Verdict::unparsable:
      // The slot of the last change holds the record as it was before it,
      // so restoring that slot gives the target back with its record.
      return std::unexpected(damaged_record_refusal(
          found, fmt::format("run recover-operation --target {} --json to move it aside, then restore --target {}",
                             shown_target, shown_target)));
  }
  return {};
}

std::optional<ProtocolError> damaged_written_fields_refusal(const HarnessDescriptor& descriptor,
                                                            const ResolvedTarget& target, std::string_view way_out) {
  const Finding found = examine_record(descriptor, target);
  if (found.verdict != Verdict::unreadable && found.verdict != Verdict::unparsable) return std::nullopt;
  return damaged_record_refusal(found, way_out);
}

std::optional<std::string> damaged_written_fields(const HarnessDescriptor& descriptor, const ResolvedTarget& target) {
  Finding found = examine_record(descriptor, target);
  if (proves_damage(found.failure)) return std::move(found.why);
  return std::nullopt;
}

ProtocolResult<std::optional<std::string>> written_fields_damage(const HarnessDescriptor& descriptor,
                                                                 const ResolvedTarget& target) {
  Finding found = examine_record(descriptor, target);
  if (found.verdict == Verdict::failed)
    return std::unexpected(ProtocolError::coded(ReasonCode::provider_unavailable, std::move(found.why)));
  if (proves_damage(found.failure)) return std::optional<std::string>(std::move(found.why));
  return std::optional<std::string>();
}

}  // namespace tolo
