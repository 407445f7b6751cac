#pragma once
// The software installer's one catch-all error and the adapters that turn a
// lower failure into it. Every inconsistency of records, content or
// directory identity under a prefix is reported with it; only its source
// (the failing system, SQLite or decoding error) differs.

#include <optional>
#include <string_view>
#include <system_error>

#include "platform/errors.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo {

inline constexpr std::string_view kSoftwareRecordMessage =
    "software record, content or directory identity is inconsistent; recorded objects were preserved";

inline constexpr std::string_view kSoftwareObservationLimitsMessage =
    "software prefix is changing, inaccessible or exceeds its observation limits";

// recovery_required with the fixed message and no source.
ProviderError make_software_record_error();
// The same, as the failure a result returns.
inline std::unexpected<ProviderError> record_inconsistent() { return std::unexpected(make_software_record_error()); }

// The catch-all error carrying `source` (an io error's or SQLite's text).
ProviderError software_record_error_with_source(std::string source);
ProviderError software_record_error_from(const std::error_code& source);
// The same, for a system call that failed with `err`, as the failure a result returns.
inline std::unexpected<ProviderError> record_inconsistent(int err) {
  return std::unexpected(software_record_error_from(errno_code(err)));
}

// A call that failed at `path` with `source`, other than one finding the
// entry absent or of another kind (tells_state), which is the prefix's
// state: such a call proves nothing about the records, so it is named,
// "{fixed}; {path}: {system error}; the same command can be run again",
// with "once that is put right, " before the way out for a cause that
// stays (a permission, a read-only or full filesystem). Any other, or
// an empty path, gives the catch-all error carrying `source`.
ProviderError software_call_error(std::string_view path, const std::error_code& source);
// The same for the entry `name` of the directory open at `dir`.
ProviderError software_call_error_at(int dir, std::string_view name, const std::error_code& source);
// The same for the directory open at `dir` itself, as when listing it.
ProviderError software_call_error_on(int dir, const std::error_code& source);
// software_call_error_at for the system error `err`, as a failure.
std::unexpected<ProviderError> fail_call_at(int dir, std::string_view name, int err);

// "once that is put right, " for a cause that stays until someone acts on it
// (a permission, a read-only or full filesystem, a quota); else nothing.
std::string_view once_put_right(int err);

// Whether the system error `err` is the prefix refusing a write: no
// permission, a read-only filesystem, no space left, the quota spent or the
// device failing (an I/O error).
bool is_refused_write(int err);

// The catch-all error for a change of the disk that failed with the system
// error `err` in the directory whose path is `directory` (empty when it
// cannot be named). A write the prefix refused names its cause after the
// fixed text, "{fixed}; {directory}: {system error}", since putting that
// right is up to the prefix's owner; any other failure carries the system
// error as its source only.
ProviderError software_write_error(int err, std::string_view directory);

// The same for a change in the directory open at `directory`; as a failure.
std::unexpected<ProviderError> fail_write(int err, int directory);

// The catch-all error carrying a failed SQLite call; when the store's
// file-access layer met a write the prefix refused, named as above.
ProviderError software_sqlite_error(const SqliteError& error);

// Whether the failure was met as a write the prefix refused (its system
// error is one the owner can put right), as the catch-all error below words
// it and so do the sentences of an extraction into the prefix ("archive
// content could not be written: No space left on device").
bool names_refused_write(const std::error_code& failure);

// A refusal met as a refused write (names_refused_write) gets the way out
// "[once that is put right, ]the same command can be run again", for a
// refusal met before its command recorded anything that the same command
// run again would not take up; any other is left as it is.
void add_run_again(ProtocolError& error);
void add_run_again(ProviderError& error);

// The catch-all error for a prefix that changed since an operation's
// admission outside the names the operation may change: "{fixed}; the
// prefix changed outside this operation since its admission".
inline constexpr std::string_view kChangedOutsideOperation =
    "the prefix changed outside this operation since its admission";
ProviderError make_changed_outside_operation_error();

// A symbolic link met where the prefix keeps a directory (bin, a version
// tree, a quarantine or a set-aside directory), which is never followed:
// "{path} is a symbolic link, not the directory this provider keeps there".
// The catch-all error names it after its fixed text; what gets out of it is
// said where the state of the operation is known.
inline constexpr std::string_view kLinkNotDirectory = "is a symbolic link, not the directory this provider keeps there";
std::string describe_link_in_prefix(std::string_view path);
ProviderError make_link_in_prefix_error(std::string_view path, const std::error_code& source);

// A link at the store's own directory: out of the prefix it would take the
// records along, so the way out named is the directory it leads to put back
// in its place, never the link moved away.
ProviderError make_store_link_error(std::string_view path, const std::error_code& source);

// Whether the failure names such a link (its cause then holds the path).
bool names_link_in_prefix(FailureMark mark);

// The prefix open at `prefix` is not the directory its records were written
// for (its identity differs from the recorded one): it was moved or copied
// into place, as a prefix restored from a copy is. The records bind that
// identity, so they cannot be carried over; the way out is a new prefix, or
// this one deleted and installed again.
ProviderError make_prefix_identity_error(int prefix);
std::unexpected<ProviderError> fail_prefix_identity(int prefix);

// state_unavailable: a tree or payload under a prefix changed while it was
// read, or is larger or slower to read than a look at it may be.
ProviderError make_observation_limits_error();

// None is success; an io error gives the catch-all error carrying it.
Result<void> software_error_from_io(const std::optional<std::error_code>& error);

// A record that did not decode: the catch-all error; the decoding error
// itself is dropped.
template <class DecodeError>
ProviderError software_error_from_decode(const DecodeError&) {
  return make_software_record_error();
}

}  // namespace tolo
