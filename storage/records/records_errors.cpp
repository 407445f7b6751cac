/*
 * Builds the errors that the records stores' shared layer returns. Two conditions the layer
 * detects itself get codes in a category of their own, so they can travel as std::error_code
 * beside real system errors. The builders then decide how much of a source to keep: a failed
 * system call is named with its path and number, while a finding about the store's state keeps the
 * fixed sentence.
 */
#include "storage/records/records_errors.hpp"

#include <string>

#include "platform/unicode.hpp"
#include "storage/fs/descriptor_path.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

class RecordsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "records"; }
  std::string message(int code) const override {
    // Every code other than 2 reads as a changed object, so a new code needs a branch of its own
    // here.
    return code == 2 ? "records.lock is not an empty regular file with a single link"
                     : "transaction metadata file or held directory changed";
  }
};

const RecordsCategory& records_category() {
  // Error categories compare by address, so all codes must refer to this one instance.
  static const RecordsCategory category;
  return category;
}

}  // namespace

std::error_code held_object_changed() { return std::error_code(1, records_category()); }

std::error_code lock_file_unfit() { return std::error_code(2, records_category()); }

ProviderError records_inconsistent_error() {
  return ProviderError{ErrorCode::recovery_required, std::string(kRecordsInconsistentMessage), std::nullopt};
}

ProviderError records_inconsistent_error(const std::error_code& source) {
  return ProviderError{ErrorCode::recovery_required, std::string(kRecordsInconsistentMessage), source.message(),
                       source};
}

ProviderError records_call_error(int dir, std::string_view name, const std::error_code& source) {
  ProviderError error = records_inconsistent_error(source);
  // Two kinds of source stop here with the plain error: the layer's own codes, such as
  // held_object_changed(), whose category is not the system one, and system errors that tell the
  // entry's state.
  if (source.category() != std::system_category() || tells_state(source.value())) return error;
  // The fallback words keep the message readable when the descriptor yields no path.
  const std::string directory = descriptor_path(dir).value_or("the store directory");
  // Named in the message, which the software store and recovery pass on as
  // it is, and kept as the cause, from which the forward engine words the
  // way past it.
  error.cause = NamedCause{NamedCause::Kind::failed_call, lossy_utf8(name.empty() ? directory : join_path(directory, name)),
                           source.message(), source.value(), true};
  error.add(error.cause->text());
  error.failed_call = {source.value()};
  return error;
}

ProviderError records_failure_error(const SqliteError& failure) {
  ProviderError error{ErrorCode::recovery_required, std::string(kRecordsInconsistentMessage), failure.cause()};
  // The number and the directory are used only together; if either is absent, the error keeps just
  // SQLite's cause.
  if (failure.system_error != 0 && !failure.directory.empty()) {
    error.add(fmt::format("{}: {}", failure.directory, errno_text(failure.system_error)));
    error.failed_call = {failure.system_error};
  }
  // Nothing the command did is undone here; the call that failed is what
  // stands between it and its answer.
  error.set_way_out(run_again_clause("once the store can be read, the command can be run again"));
  return error;
}

ProviderError records_lock_busy_error(const std::error_code& source) {
  // Only the text of the source is kept. A lock held elsewhere is an expected answer, so no failed
  // call is recorded, unlike in records_lock_failed_error.
  return ProviderError{ErrorCode::lock_unavailable, std::string(kRecordsLockBusyMessage), source.message()};
}

ProviderError records_lock_failed_error(std::string_view lock, const std::error_code& source) {
  ProviderError error{ErrorCode::lock_unavailable, fmt::format("cannot lock {}: {}", lock, source.message()),
                      source.message(), source};
  // The value is an errno only in the system category; a number from another category would be
  // misread as one.
  if (source.category() == std::system_category()) error.failed_call = {source.value(), "locked"};
  return error;
}

ProviderError records_already_open_error() {
  return ProviderError{ErrorCode::lock_unavailable, std::string(kRecordsAlreadyOpenMessage), std::nullopt};
}

}  // namespace tolo
