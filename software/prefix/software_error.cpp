/*
 * Turns a lower failure, such as a system error code, a SQLite error or an identity that differs,
 * into the ProviderError a caller returns. The specific builders take the catch-all value and
 * overwrite its mark, message, cause or way out, so what they leave alone, such as the source,
 * carries over. Whether the errno is a refused write decides if the cause is named to the reader.
 * Functions given a descriptor resolve it to a path first and fall back to a less specific text
 * when that fails. No state is kept between calls.
 */
#include "software/prefix/software_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "storage/fs/descriptor_path.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

// The catch_all mark set here is what the more specific builders below replace once they can name
// the cause.
ProviderError make_software_record_error() {
  ProviderError error{ErrorCode::recovery_required, std::string(kSoftwareRecordMessage), std::nullopt};
  error.mark = FailureMark::catch_all;
  return error;
}

ProviderError software_record_error_with_source(std::string source) {
  ProviderError error{ErrorCode::recovery_required, std::string(kSoftwareRecordMessage), std::move(source)};
  error.mark = FailureMark::catch_all;
  return error;
}

ProviderError software_record_error_from(const std::error_code& source) {
  return software_record_error_with_source(source.message());
}

namespace {

// What the prefix's owner can put right: a permission, a read-only
// filesystem, a full disk or quota, a failing device.
constexpr int kRefusedWrites[] = {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EIO};

}  // namespace

// Zero is not in the list, so an error that holds no system error code counts as not refused.
bool is_refused_write(int err) { return std::ranges::find(kRefusedWrites, err) != std::end(kRefusedWrites); }

// EIO is a refused write but gets no clause: ENOSPC gives "once that is put right, " and EIO gives
// an empty text. The trailing comma and space let callers put the result straight before the rest
// of the sentence.
std::string_view once_put_right(int err) {
  return is_refused_write(err) && err != EIO ? "once that is put right, " : "";
}

ProviderError software_call_error(std::string_view path, const std::error_code& source) {
  const int err = source.value();
  // The category is tested because the number is read as an errno from here on; the same number in
  // another category means something else.
  if (path.empty() || tells_state(err) || source.category() != std::system_category())
    return software_record_error_from(source);
  ProviderError error = software_record_error_from(source);
  error.add(fmt::format("{}: {}", path, errno_text(err)));
  // For EACCES the clause is built from "once that is put right, the same command can be run
  // again", for EIO from the second half alone.
  error.set_way_out(run_again_clause(fmt::format("{}the same command can be run again", once_put_right(err))));
  return error;
}

ProviderError software_call_error_at(int dir, std::string_view name, const std::error_code& source) {
  // When the directory cannot be named, an empty path is passed on rather than the bare entry
  // name, which gives the catch-all error instead of a path relative to an unknown place.
  const std::optional<std::string> directory = descriptor_path(dir);
  return software_call_error(directory ? join_path(*directory, name) : std::string(), source);
}

ProviderError software_call_error_on(int dir, const std::error_code& source) {
  return software_call_error(descriptor_path(dir).value_or(std::string()), source);
}

std::unexpected<ProviderError> fail_call_at(int dir, std::string_view name, int err) {
  return std::unexpected(software_call_error_at(dir, name, errno_code(err)));
}

ProviderError software_write_error(int err, std::string_view directory) {
  ProviderError error = software_record_error_from(errno_code(err));
  if (!is_refused_write(err)) return error;
  // The cause is now part of the message, so the error no longer counts as a catch-all.
  error.mark = FailureMark::none;
  error.message = directory.empty() ? fmt::format("{}; {}", kSoftwareRecordMessage, errno_text(err))
                                    : fmt::format("{}; {}: {}", kSoftwareRecordMessage, directory, errno_text(err));
  // Keeps the code itself, not just its text: add_run_again later recognises the refusal from this
  // field.
  error.failure = errno_code(err);
  if (!directory.empty()) error.failed_call = {err};
  return error;
}

std::unexpected<ProviderError> fail_write(int err, int directory) {
  return std::unexpected(software_write_error(err, descriptor_path(directory).value_or("")));
}

ProviderError software_sqlite_error(const SqliteError& error) {
  // A SQLite failure with no refused write behind it keeps only SQLite's own text as its source.
  if (!is_refused_write(error.system_error)) return software_record_error_with_source(error.text());
  return software_write_error(error.system_error, error.directory).with_source(error.text());
}

bool names_refused_write(const std::error_code& failure) {
  return failure.category() == std::system_category() && is_refused_write(failure.value());
}

namespace {
template <class Error>
void add_run_again_to(Error& error) {
  // A way out that is already set is more specific and stays, which also makes a second call
  // harmless.
  if (error.way_out || !names_refused_write(error.failure)) return;
  error.way_out = run_again_clause(fmt::format("{}the same command can be run again", once_put_right(error.failure.value())));
}
}  // namespace

void add_run_again(ProtocolError& error) { add_run_again_to(error); }
void add_run_again(ProviderError& error) { add_run_again_to(error); }

ProviderError make_changed_outside_operation_error() {
  ProviderError error{ErrorCode::recovery_required,
                      fmt::format("{}; {}", kSoftwareRecordMessage, kChangedOutsideOperation), std::nullopt};
  // A mark of its own lets callers tell this from other inconsistencies without reading the
  // message.
  error.mark = FailureMark::prefix_changed_outside;
  return error;
}

std::string describe_link_in_prefix(std::string_view path) { return fmt::format("{} {}", path, kLinkNotDirectory); }

ProviderError make_link_in_prefix_error(std::string_view path, const std::error_code& source) {
  ProviderError error = software_record_error_from(source);
  error.message = fmt::format("{}; {}", kSoftwareRecordMessage, describe_link_in_prefix(path));
  // The cause and the mark are set together, since a reader that finds link_in_prefix expects the
  // path in the cause.
  error.cause = NamedCause{NamedCause::Kind::in_the_way, std::string(path), std::string(kLinkNotDirectory), 0};
  error.mark = FailureMark::link_in_prefix;
  return error;
}

ProviderError make_store_link_error(std::string_view path, const std::error_code& source) {
  ProviderError error = software_record_error_from(source);
  // With this mark names_link_in_prefix answers false, so the error is not handled as a link that
  // may be moved away.
  error.mark = FailureMark::none;
  error.message = fmt::format(
      "{}; {} {}, and this prefix's records are kept in that directory: move the directory it leads to back into its "
      "place (in place of the link), then run the same command again",
      kSoftwareRecordMessage, path, kLinkNotDirectory);
  return error;
}

bool names_link_in_prefix(FailureMark mark) { return mark == FailureMark::link_in_prefix; }

ProviderError make_prefix_identity_error(int prefix) {
  // The fallback wording has to read well in both places where the message puts the path.
  const std::string path = descriptor_path(prefix).value_or("the prefix");
  ProviderError error = make_software_record_error();
  error.mark = FailureMark::none;
  error.message = fmt::format(
      "{}; {} is not the directory its records were written for: its directory identity differs, so it was moved or "
      "copied into place, and its records cannot be carried over to it; install into a new prefix, or delete {} and "
      "plan and apply software_install again",
      kSoftwareRecordMessage, path, path);
  return error;
}

std::unexpected<ProviderError> fail_prefix_identity(int prefix) {
  return std::unexpected(make_prefix_identity_error(prefix));
}

ProviderError make_observation_limits_error() {
  return ProviderError{ErrorCode::state_unavailable, std::string(kSoftwareObservationLimitsMessage), std::nullopt};
}

Result<void> software_error_from_io(const std::optional<std::error_code>& error) {
  // The presence of a value decides, not its number: an engaged code of 0 would still be returned
  // as a failure.
  if (error) return std::unexpected(software_record_error_from(*error));
  return {};
}

}  // namespace tolo
