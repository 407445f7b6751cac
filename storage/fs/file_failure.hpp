#pragma once
// Why a bounded read or a directory listing failed, as a value callers word
// in their own messages.

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

// The system error number (ENOENT when the path does not exist; EISDIR,
// EINVAL and EFBIG for the refusals of the bounded read) and a text to attach
// as the error's cause.
struct FileFailure {
  int err = 0;
  std::string cause;
  // Seen in what the file is (its type, its length), not met as a failed
  // call: the refusals of the bounded read.
  bool seen = false;

  bool absent() const { return err == ENOENT; }
  // The cause with a directory worded as the system words EISDIR
  // ("Is a directory"), as the messages about instruction files, predecessor
  // stamps and catalog files have always shown it.
  std::string system_worded_cause() const;
};

// The failure of a system call, with the system's own text as its cause.
FileFailure file_failure_from_errno(int err);

// A file its owner may not read, as an answer names it after its path:
// "has mode 0200, which gives its owner no read permission: Permission
// denied"; and what gets past it.
std::string owner_unreadable(mode_t mode);
inline constexpr std::string_view kGiveReadBack = "give its owner read permission back";

// state_unavailable "cannot read {path}: {cause}", the cause in the
// system's words (system_worded_cause) and kept as the source too. A read
// refused for want of the owner's read permission of a regular file is
// "cannot read {path}; {path} has mode ...", here and in failed_read_error,
// with that permission to give back as the way out and the command after
// it (FailureMark::put_right_first).
ProviderError cannot_read_file_error(std::string_view path, const FileFailure& failure);

// state_unavailable "cannot read {path}: {system text}" for a call that
// failed with `err`, the error number kept, so that the failure is never
// taken as proof of damage.
ProviderError failed_read_error(std::string_view path, int err);

// recovery_required "cannot look for {path}: {system error}; once it can be
// looked for, the command can be run again": a look at an entry of the
// provider's own storage that failed proves it neither there nor absent.
ProviderError failed_look_error(std::string_view path, int err);

}  // namespace tolo
