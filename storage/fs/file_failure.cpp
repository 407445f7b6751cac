#include "storage/fs/file_failure.hpp"

#include "platform/errors.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

std::string FileFailure::system_worded_cause() const { return err == EISDIR ? errno_text(EISDIR) : cause; }

FileFailure file_failure_from_errno(int err) { return FileFailure{err, errno_text(err)}; }

ProviderError cannot_read_file_error(std::string_view path, const FileFailure& failure) {
  ProviderError error{ErrorCode::state_unavailable,
                      fmt::format("cannot read {}: {}", path, failure.system_worded_cause()), failure.cause};
  if (!failure.seen) error.failed_call = {failure.err, "read"};
  return error;
}

ProviderError failed_read_error(std::string_view path, int err) {
  ProviderError error{ErrorCode::state_unavailable, fmt::format("cannot read {}: {}", path, errno_text(err)),
                      errno_text(err), errno_code(err)};
  error.failed_call = {err, "read"};
  return error;
}

ProviderError failed_look_error(std::string_view path, int err) {
  ProviderError error{ErrorCode::recovery_required, fmt::format("cannot look for {}: {}", path, errno_text(err)),
                      errno_text(err), errno_code(err)};
  error.failed_call = {err, "looked for"};
  error.set_way_out(run_again_clause("once it can be looked for, the command can be run again"));
  return error;
}

}  // namespace tolo
