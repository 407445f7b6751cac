#include "storage/fs/file_failure.hpp"

#include "platform/errors.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

std::string FileFailure::system_worded_cause() const { return err == EISDIR ? errno_text(EISDIR) : cause; }

FileFailure file_failure_from_errno(int err) { return FileFailure{err, errno_text(err)}; }

ProviderError cannot_read_file_error(std::string_view path, const FileFailure& failure) {
  return ProviderError{ErrorCode::state_unavailable,
                       fmt::format("cannot read {}: {}", path, failure.system_worded_cause()), failure.cause};
}

ProviderError failed_read_error(std::string_view path, int err) {
  return ProviderError{ErrorCode::state_unavailable, fmt::format("cannot read {}: {}", path, errno_text(err)),
                       errno_text(err), errno_code(err)};
}

ProviderError failed_look_error(std::string_view path, int err) {
  return ProviderError{ErrorCode::recovery_required,
                       fmt::format("cannot look for {}: {}; once it can be looked for, the command can be run again",
                                   path, errno_text(err)),
                       errno_text(err), errno_code(err)};
}

}  // namespace tolo
