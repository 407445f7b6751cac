#pragma once
// The errors of the records stores' shared layer: the opener, the session
// re-check and the SQLite file-access layer.

#include <string_view>
#include <system_error>

#include "platform/errors.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo {

inline constexpr std::string_view kRecordsInconsistentMessage =
    "transaction metadata or directory identity is inconsistent";
inline constexpr std::string_view kRecordsAlreadyOpenMessage = "transaction metadata is already open";
inline constexpr std::string_view kRecordsLockBusyMessage = "transaction metadata is held by another process";

// The system error the layer raises itself when a held object is no longer
// the one it opened; its text is "transaction metadata file or held
// directory changed".
std::error_code held_object_changed();

// The cause kept when "records.lock" is there but is not an empty regular
// file with one link.
std::error_code lock_file_unfit();

// recovery_required "transaction metadata or directory identity is
// inconsistent", without a source or with the failing error as its source.
ProviderError records_inconsistent_error();
ProviderError records_inconsistent_error(const std::error_code& source);
// The same for a system call that failed at the entry `name` of the
// directory open at `dir` (the directory itself when `name` is empty): a
// failed call proves nothing about the records, so it is named, "{fixed};
// {path}: {system error}", and kept as the error's cause (NamedCause
// failed_call, with its errno); an error that tells the entry's state
// (tells_state) is not.
ProviderError records_call_error(int dir, std::string_view name, const std::error_code& source);

// The same for a failure of the file-access layer that a call into SQLite
// met and that reached no store's own error (take_unseen_records_failure):
// named by the store directory and system error it kept, when it kept one,
// then the way past it: running the command again once the store reads.
ProviderError records_failure_error(const SqliteError& failure);

// lock_unavailable "transaction metadata is held by another process", with
// the failed lock attempt as its source.
ProviderError records_lock_busy_error(const std::error_code& source);

// lock_unavailable "cannot lock {lock}: {system error}": the flock of
// "records.lock" (`lock`, its path) failed otherwise than by finding it held.
ProviderError records_lock_failed_error(std::string_view lock, const std::error_code& source);

// lock_unavailable "transaction metadata is already open": this process has
// the held directory open already.
ProviderError records_already_open_error();

}  // namespace tolo
