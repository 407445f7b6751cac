#pragma once
// The two error values of the program. `ProviderError` is what every
// operation below the command line returns; `ProtocolError` is what the
// command line and the executors print. Failures are values: nothing throws
// across a module boundary.

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/checked.hpp"

namespace tolo {

enum class ErrorCode : std::uint8_t {
  unsupported_operation,
  unsupported_component_kind,
  unsupported_native_surface,
  unsupported_bundle_format,
  unsupported_protocol_version,
  projection_profile_mismatch,
  unsupported_permission_profile,
  unsupported_platform,
  unsupported_architecture,
  recovery_required,
  stale,
  invalid_target,
  lock_unavailable,
  state_unavailable,
  integrity_mismatch,
};

enum class ReasonCode : std::uint8_t {
  adaptation_binding_missing,
  adaptation_binding_mismatch,
  digest_mismatch,
  limit_exceeded,
  link_not_allowed,
  path_duplicate,
  path_escapes_target,
  path_not_relative,
  special_file_not_allowed,
  unsupported_bundle_format,
  unsupported_component_kind,
  unsupported_native_surface,
  unsupported_protocol_version,
  unsupported_operation,
  projection_profile_mismatch,
  unsupported_permission_profile,
  unsupported_platform,
  unsupported_architecture,
  recovery_required,
  stale,
  provider_unavailable,
};

std::string_view display_error_code(ErrorCode code);
std::string_view display_reason_code(ReasonCode code);

// What stopped an operation, kept for an answer that knows the way past
// it: a system call that failed (the path it was given, or of the
// descriptor it was given, and the system error, or SQLite's own I/O error
// with no path), or an entry in the way (its path and what it is), or a
// record whose reader met what proves it damaged (SQLite's text, no path: the
// answer that names it knows where the record stands).
struct NamedCause {
  enum class Kind : std::uint8_t { failed_call, in_the_way, damaged };
  Kind kind = Kind::failed_call;
  std::string path;
  // A failed call: the system's (or SQLite's) text of its error. An entry in
  // the way: what it is ("is a symbolic link", "has 2 links").
  std::string what;
  int err = 0;  // a failed call's errno (ENOSPC for SQLite's full disk); else 0

  // "{path}: {what}" for a failed call (the text alone without a path),
  // "{path} {what}" for an entry in the way.
  std::string text() const;
};

// An operation's failure: its code, a message for a person, and optionally
// the lower-level cause (an errno text, an SQLite message). The cause is for
// the error's owner only and is never printed.
struct ProviderError {
  ErrorCode code;
  std::string message;
  std::optional<std::string> source;
  // What the failure was met as (a system error, an SQLite result, damage
  // seen in what a record holds), kept for storage's proves_damage, which
  // decides whether the record it was met on may be moved aside; empty when
  // nothing was kept, which proves nothing.
  std::error_code failure{};
  // What stopped it, when the failure met says so; printed only by an answer
  // that names the way past it.
  std::optional<NamedCause> cause{};

  // "{code}: {message}"
  std::string display() const;
  ProviderError&& with_source(std::string cause) && {
    source = std::move(cause);
    return std::move(*this);
  }
};

template <class T>
using Result = Checked<T, ProviderError>;

template <class... Args>
std::unexpected<ProviderError> fail(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(ProviderError{code, fmt::format(format, std::forward<Args>(args)...), std::nullopt});
}
inline std::unexpected<ProviderError> fail(ProviderError error) { return std::unexpected(std::move(error)); }

// The error of the command line: a declaration error (the provider's own
// compiled-in declarations are unusable) or a coded error that goes on the wire.
struct ProtocolError {
  std::optional<ReasonCode> reason;  // absent for a declaration error
  std::string message;
  // Carried over from the ProviderError it was made from.
  std::optional<NamedCause> cause{};

  static ProtocolError declaration(std::string message) { return {std::nullopt, std::move(message)}; }
  static ProtocolError coded(ReasonCode reason, std::string message) { return {reason, std::move(message)}; }
  bool is_declaration() const { return !reason.has_value(); }
  // "provider declaration is invalid: {}" or "{reason}: {message}"
  std::string display() const;
};

template <class T>
using ProtocolResult = Checked<T, ProtocolError>;

template <class... Args>
std::unexpected<ProtocolError> refuse(ReasonCode reason, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(ProtocolError::coded(reason, fmt::format(format, std::forward<Args>(args)...)));
}

ReasonCode reason_for(ErrorCode code);
ProtocolError to_protocol_error(ProviderError error);

// A system call's failure as the cause of an error: "{what}: {strerror}".
std::string errno_text(int err);

// The errors a call can meet that say nothing of what the tree holds (a
// failed call, not an absent or wrong entry): a message naming one of them
// names a call to try again once it can be made.
inline constexpr int kFailedCallErrors[] = {EIO,    ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EMFILE,
                                            ENFILE, ENOMEM, EINTR,  EAGAIN, EBUSY, ENOLCK};

}  // namespace tolo

// Returns the error of an expected-valued expression from the enclosing
// function, or yields its value. Works for any error type convertible to the
// caller's.
#define TOLO_TRY(expr)                                                  \
  ({                                                                    \
    auto tolo_try_result_ = (expr);                                   \
    if (!tolo_try_result_) return std::unexpected(std::move(tolo_try_result_).error()); \
    std::move(tolo_try_result_).value();                                \
  })

#define TOLO_TRY_VOID(expr)                                             \
  do {                                                                  \
    auto tolo_try_result_ = (expr);                                   \
    if (!tolo_try_result_) return std::unexpected(std::move(tolo_try_result_).error()); \
  } while (0)

// Converts a ProviderError result to the protocol's error on the way up.
#define TOLO_TRY_PROTOCOL(expr)                                         \
  ({                                                                    \
    auto tolo_try_result_ = (expr);                                   \
    if (!tolo_try_result_)                                              \
      return std::unexpected(::tolo::to_protocol_error(std::move(tolo_try_result_).error())); \
    std::move(tolo_try_result_).value();                                \
  })
