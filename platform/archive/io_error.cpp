/*
 * Builds read and write errors from system failures and wraps them into provider errors, keeping
 * the bare error text next to the full sentence.
 */
#include "platform/archive/io_error.hpp"

#include <fmt/format.h>

namespace tolo {

IoError IoError::from_errno(int err) { return from(std::error_code(err, std::system_category())); }

IoError IoError::from(const std::error_code& error) { return {Kind::os, error.message(), {}, error}; }

ProviderError wrap_io_error(ErrorCode code, std::string_view context, const IoError& error) {
  std::string message = error.path.empty() ? fmt::format("{}: {}", context, error.text)
                                            : fmt::format("{}; {}: {}", context, error.path, error.text);
  ProviderError wrapped{code, std::move(message), error.text};
  if (error.kind == IoError::Kind::os) {
    wrapped.failure = error.failure;
    // The value is a system error number only in the system category; an error of another category
    // keeps its code in failure alone.
    if (error.failure.category() == std::system_category()) wrapped.failed_call = {error.failure.value()};
  }
  return wrapped;
}

}  // namespace tolo
