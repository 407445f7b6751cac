/*
 * Turns an error number, or a refusal by the bounded read, into the ProviderError shown for a
 * path. Both read errors first try owner_unreadable_error, which gives a fuller answer when the
 * file's own mode explains the refusal, and otherwise fall back to a message with the system's
 * text. A failed look has its own code and way out.
 */
#include "storage/fs/file_failure.hpp"

#include <sys/stat.h>

#include <optional>

#include "platform/errors.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

std::string FileFailure::system_worded_cause() const { return err == EISDIR ? errno_text(EISDIR) : cause; }

FileFailure file_failure_from_errno(int err) { return FileFailure{err, errno_text(err)}; }

std::string owner_unreadable(mode_t mode) {
  // The mask strips the file type bits: 0100200 is shown as 0200.
  return fmt::format("has mode {:04o}, which gives its owner no read permission: {}", mode & 07777,
                     errno_text(EACCES));
}

namespace {

// A read refused with EACCES where the entry at `path` is a regular file
// whose owner has no read permission: named with its mode and what to give
// back. The look at the path only words the answer.
std::optional<ProviderError> owner_unreadable_error(std::string_view path, int err) {
  if (err != EACCES) return std::nullopt;
  auto st = stat_link_free(path);
  // EACCES can also come from a directory on the way. A file of mode 0600 does grant its owner
  // reading, so the general message is used for it, as it is when the look itself fails.
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & S_IRUSR) != 0) return std::nullopt;
  ProviderError error{ErrorCode::state_unavailable, fmt::format("cannot read {}", path), errno_text(err),
                      errno_code(err)};
  error.add(fmt::format("{} {}", path, owner_unreadable(st->st_mode)));
  error.way_out = Clause{std::string(kGiveReadBack)};
  error.mark = FailureMark::put_right_first;
  return error;
}

}  // namespace

ProviderError cannot_read_file_error(std::string_view path, const FileFailure& failure) {
  // A refusal seen in the file's type or length came from no failed call, so neither the
  // permission wording nor failed_call applies.
  if (!failure.seen)
    if (auto unreadable = owner_unreadable_error(path, failure.err)) return std::move(*unreadable);
  // The message words a directory as the system does, while the attached cause keeps the failure's
  // own text.
  ProviderError error{ErrorCode::state_unavailable,
                      fmt::format("cannot read {}: {}", path, failure.system_worded_cause()), failure.cause};
  if (!failure.seen) error.failed_call = {failure.err, "read"};
  return error;
}

ProviderError failed_read_error(std::string_view path, int err) {
  if (auto unreadable = owner_unreadable_error(path, err)) return std::move(*unreadable);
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
