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
#include <vector>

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
  // The failure's text names it already (the records layer words the call
  // it met), so an answer that names causes does not name it twice.
  bool in_text = false;

  // "{path}: {what}" for a failed call (the text alone without a path),
  // "{path} {what}" for an entry in the way.
  std::string text() const;
};

// What a failure is, where its fixed text would otherwise have to be read
// to know: set where it is met, read by the callers that choose the way past
// it.
enum class FailureMark : std::uint8_t {
  none,
  // The software prefix changed outside any operation of this provider.
  prefix_changed_outside,
  // Nothing of a launch has been started.
  nothing_started,
  // A symbolic link where the software prefix keeps a directory; the
  // cause names its path.
  link_in_prefix,
  // A file of the user's that does not parse: its way out starts "once the
  // file is mended, ".
  file_to_mend,
  // Its way out names only what to put right first; the command's answer
  // follows it with the command that then gets past it.
  put_right_first,
  // An engine's catch-all, its fixed text alone: nothing met says what
  // stopped it, so the answer may name what is pending instead.
  catch_all,
};

// Whether a clause is a way past the failure, and what running it does,
// where a caller must know it.
enum class WayKind : std::uint8_t {
  // No way out: what stands, what was done.
  none,
  // A way out of its own (a command that moves something, what to put
  // right); every clause given as a failure's way out is one at least.
  other,
  // The same command run again, once what stopped it can be done.
  run_again,
  // Recovery run again on the same target: a recovery that goes on from
  // what it did before words its own.
  recover_again,
};

// A clause a failure's answer carries after its text, with what joins it to
// the text before it ("; " unless the sentence goes on).
struct Clause {
  std::string text;
  std::string joint = "; ";
  WayKind kind = WayKind::none;
};

// A system call the failure's text names as failed ("{path}: {system
// error}"), set where it is met: its system error (0: none), and what the
// call does, as done ("read", "listed", "opened"), for the way out that
// waits until it can be; empty when not named.
struct FailedCall {
  int err = 0;
  std::string_view done{};
};

// A way out that runs the same command again.
inline Clause run_again_clause(std::string text, std::string joint = "; ") {
  return Clause{std::move(text), std::move(joint), WayKind::run_again};
}

// An operation's failure: its code, its text for a person, and optionally
// the lower-level cause (an errno text, an SQLite message) in `source`,
// which is for the error's owner only and is never printed. What callers add
// on the way up and the way past it are kept apart from the text, as
// clauses, and joined to it once, by rendered(), where the answer is made.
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
  // What callers added on the way up (what was done before, what stands),
  // in the order they added it.
  std::vector<Clause> added{};
  // The way past it: the command to run, or what to put right first.
  std::optional<Clause> way_out{};
  FailureMark mark = FailureMark::none;
  FailedCall failed_call{};

  // The text, what was added, then the way out.
  std::string rendered() const;
  // "{code}: {rendered}"
  std::string display() const;
  ProviderError&& with_source(std::string cause) && {
    source = std::move(cause);
    return std::move(*this);
  }
  // What a caller adds on the way up goes after what stands, a way out
  // already given among it.
  void add(std::string clause, std::string joint = "; ");
  // The way out; one already given stays, before it.
  void set_way_out(Clause way);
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
  // Carried over from the ProviderError it was made from: `message` is its
  // text, and what was added on the way up and its way out stay apart, so
  // that the command's edge knows whether one was given.
  std::optional<NamedCause> cause{};
  std::vector<Clause> added{};
  std::optional<Clause> way_out{};
  FailureMark mark = FailureMark::none;
  std::error_code failure{};
  FailedCall failed_call{};

  // The message, what was added, then the way out.
  std::string rendered() const;
  // As ProviderError's.
  void add(std::string clause, std::string joint = "; ");
  void set_way_out(Clause way);
  static ProtocolError declaration(std::string message) { return {std::nullopt, std::move(message)}; }
  static ProtocolError coded(ReasonCode reason, std::string message) { return {reason, std::move(message)}; }
  bool is_declaration() const { return !reason.has_value(); }
  // "provider declaration is invalid: {}" or "{reason}: {rendered}"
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

// A way out that names only what to put right first (put_right_first)
// goes on with ", then {again}", the command that then gets past it.
void follow_with_command(ProtocolError& error, std::string_view again);

// Whether its record names a call that failed with an error of
// kFailedCallErrors.
bool names_failed_call(const ProviderError& error);
bool names_failed_call(const ProtocolError& error);
// Whether the clause its answer ends with (its way out, else what was added
// last) runs the same command again.
bool ends_with_run_again(const ProviderError& error);
bool ends_with_run_again(const ProtocolError& error);
// Whether a way out given to it, or among what was added, runs a command
// again.
bool says_run_again(const ProtocolError& error);
// Whether it was given a way out, or one stands among what was added.
bool says_way_out(const ProviderError& error);
bool says_way_out(const ProtocolError& error);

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
