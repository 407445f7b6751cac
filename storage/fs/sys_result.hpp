#pragma once
// System errors as values: the bare error of a primitive whose callers wrap
// it in their own message, and a ProviderError carrying an errno as source.

#include <cerrno>
#include <string_view>
#include <expected>
#include <system_error>
#include <utility>

#include "platform/errors.hpp"

namespace tolo {

template <class T>
using SysResult = std::expected<T, std::error_code>;

inline std::error_code errno_code(int err) { return std::error_code(err, std::system_category()); }
inline std::unexpected<std::error_code> sys_fail(int err) { return std::unexpected(errno_code(err)); }

// Whether the system error `err` tells what a call found rather than that
// the call failed: the entry is gone, already there, or another kind of
// entry than the call needs. Such an error is the tree's state, and no
// failed call is named for it.
inline bool tells_state(int err) {
  return err == ENOENT || err == EEXIST || err == ELOOP || err == ENOTDIR || err == EISDIR || err == ENOTEMPTY ||
         err == EXDEV;
}

// What a call does, as done, for the call a failure's own words open with
// ("cannot list {}": "listed"); empty for one not known here.
std::string_view call_done(std::string_view format);

// fail() with the system error `err` attached as the cause. Words that end
// naming it (": {}", given its text) name the call as the record's failed
// call.
template <class... Args>
std::unexpected<ProviderError> fail_errno(ErrorCode code, int err, fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view words = format;
  const std::string_view own(words.data(), words.size());
  ProviderError error{code, fmt::format(format, std::forward<Args>(args)...), errno_text(err)};
  if (own.ends_with(": {}")) error.failed_call = {err, call_done(own)};
  return std::unexpected(std::move(error));
}

// A failed system call named in the message: the formatted text (naming
// the path the call was given), ": " and the system's text of `err`, which
// is also the source. The call is kept as the record's failed call.
template <class... Args>
std::unexpected<ProviderError> fail_call(ErrorCode code, int err, fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view words = format;
  ProviderError error{code, fmt::format("{}: {}", fmt::format(format, std::forward<Args>(args)...), errno_text(err)),
                      errno_text(err)};
  error.failed_call = {err, call_done(std::string_view(words.data(), words.size()))};
  return std::unexpected(std::move(error));
}

}  // namespace tolo
