/*
 * Names error codes for printing, gathers the clauses that surround a failure's message, and turns
 * the provider's error into the protocol's. Work common to both error types is done once in
 * templates, to which the public overloads forward. Clauses collect on the way up, conversion
 * moves them across unchanged, and rendering joins them to the message only when text is asked
 * for. Questions about a way out are answered from each clause's kind, never from its wording.
 */
#include "platform/errors.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

namespace tolo {

namespace {
// Indexed by the enumerator's value, so the order must be that of ErrorCode. A swapped pair still
// compiles and prints the wrong names, and a missing entry leaves an empty name at the end.
constexpr std::array<std::string_view, 15> kErrorCodeNames = {
    "unsupported_operation",        "unsupported_component_kind", "unsupported_native_surface",
    "unsupported_bundle_format",    "unsupported_protocol_version", "projection_profile_mismatch",
    "unsupported_permission_profile", "unsupported_platform",     "unsupported_architecture",
    "recovery_required",            "stale",                      "invalid_target",
    "lock_unavailable",             "state_unavailable",          "integrity_mismatch",
};

// Follows the order of ReasonCode, which differs from ErrorCode's: unsupported_operation is 0
// there and 13 here. Codes therefore cross over through reason_for, not by a cast.
constexpr std::array<std::string_view, 21> kReasonCodeNames = {
    "adaptation_binding_missing", "adaptation_binding_mismatch", "digest_mismatch",
    "limit_exceeded",             "link_not_allowed",            "path_duplicate",
    "path_escapes_target",        "path_not_relative",           "special_file_not_allowed",
    "unsupported_bundle_format",  "unsupported_component_kind",  "unsupported_native_surface",
    "unsupported_protocol_version", "unsupported_operation",     "projection_profile_mismatch",
    "unsupported_permission_profile", "unsupported_platform",    "unsupported_architecture",
    "recovery_required",          "stale",                       "provider_unavailable",
};
}  // namespace

// at() throws std::out_of_range for a value outside the enumeration instead of reading past the
// table.
std::string_view display_error_code(ErrorCode code) { return kErrorCodeNames.at(static_cast<std::size_t>(code)); }

std::string_view display_reason_code(ReasonCode code) { return kReasonCodeNames.at(static_cast<std::size_t>(code)); }

namespace {
void append(std::string& text, const Clause& clause) { text.append(clause.joint).append(clause.text); }

template <class Error>
void add_to(Error& error, std::string clause, std::string joint) {
  // An earlier way out moves among the added clauses first, so the new clause prints last: message
  // "a", way out "b", then adding "c" renders "a; b; c". The exchange also empties the optional; a
  // plain move would leave it engaged and its joint would print again.
  if (error.way_out) error.added.push_back(*std::exchange(error.way_out, std::nullopt));
  error.added.push_back(Clause{std::move(clause), std::move(joint)});
}

template <class Error>
void set_way_out_of(Error& error, Clause way) {
  if (error.way_out) error.added.push_back(*std::exchange(error.way_out, std::nullopt));
  // A later add may move this clause into `added`, where only its kind still tells it from a plain
  // remark.
  if (way.kind == WayKind::none) way.kind = WayKind::other;
  error.way_out = std::move(way);
}

bool runs_again(const Clause& clause) {
  return clause.kind == WayKind::run_again || clause.kind == WayKind::recover_again;
}

template <class Error>
std::string rendered_of(const Error& error) {
  std::string text = error.message;
  for (const Clause& clause : error.added) append(text, clause);
  if (error.way_out) append(text, *error.way_out);
  return text;
}

template <class Error>
bool names_failed_call_of(const Error& error) {
  // An error with no recorded call has err 0, which is not in the list, so the answer is false.
  return std::ranges::find(kFailedCallErrors, error.failed_call.err) != std::end(kFailedCallErrors);
}
}  // namespace

void ProviderError::add(std::string clause, std::string joint) { add_to(*this, std::move(clause), std::move(joint)); }
void ProviderError::set_way_out(Clause way) { set_way_out_of(*this, std::move(way)); }
void ProtocolError::add(std::string clause, std::string joint) { add_to(*this, std::move(clause), std::move(joint)); }
void ProtocolError::set_way_out(Clause way) { set_way_out_of(*this, std::move(way)); }

std::string ProviderError::rendered() const { return rendered_of(*this); }

std::string ProviderError::display() const { return fmt::format("{}: {}", display_error_code(code), rendered()); }

std::string ProtocolError::rendered() const { return rendered_of(*this); }

bool names_failed_call(const ProviderError& error) { return names_failed_call_of(error); }
bool names_failed_call(const ProtocolError& error) { return names_failed_call_of(error); }


namespace {
template <class Error>
bool ends_with_run_again_of(const Error& error) {
  // Picks the clause that rendered_of prints last; with neither a way out nor added clauses there
  // is none, and the answer is false.
  const Clause* last = error.way_out ? &*error.way_out : error.added.empty() ? nullptr : &error.added.back();
  return last != nullptr && runs_again(*last);
}
}  // namespace

bool ends_with_run_again(const ProviderError& error) { return ends_with_run_again_of(error); }
bool ends_with_run_again(const ProtocolError& error) { return ends_with_run_again_of(error); }

bool says_run_again(const ProtocolError& error) {
  if (error.way_out && runs_again(*error.way_out)) return true;
  // An earlier way out may have been pushed into `added` by a later one, so every clause there is
  // looked at, not just the last.
  return std::ranges::any_of(error.added, runs_again);
}

namespace {
template <class Error>
bool says_way_out_of(const Error& error) {
  if (error.way_out) return true;
  return std::ranges::any_of(error.added, [](const Clause& clause) { return clause.kind != WayKind::none; });
}
}  // namespace

bool says_way_out(const ProviderError& error) { return says_way_out_of(error); }
bool says_way_out(const ProtocolError& error) { return says_way_out_of(error); }

std::string ProtocolError::display() const {
  if (!reason) return fmt::format("provider declaration is invalid: {}", rendered());
  return fmt::format("{}: {}", display_reason_code(*reason), rendered());
}

// Several codes share one reason, so the mapping cannot be reversed. The switch has no default,
// which lets a compiler warn about an enumerator left out; the final return covers values outside
// the enumeration.
ReasonCode reason_for(ErrorCode code) {
  switch (code) {
    case ErrorCode::unsupported_operation: return ReasonCode::unsupported_operation;
    case ErrorCode::unsupported_component_kind: return ReasonCode::unsupported_component_kind;
    case ErrorCode::unsupported_native_surface: return ReasonCode::unsupported_native_surface;
    case ErrorCode::unsupported_bundle_format: return ReasonCode::unsupported_bundle_format;
    case ErrorCode::unsupported_protocol_version: return ReasonCode::unsupported_protocol_version;
    case ErrorCode::projection_profile_mismatch: return ReasonCode::projection_profile_mismatch;
    case ErrorCode::unsupported_permission_profile: return ReasonCode::unsupported_permission_profile;
    case ErrorCode::unsupported_platform: return ReasonCode::unsupported_platform;
    case ErrorCode::unsupported_architecture: return ReasonCode::unsupported_architecture;
    case ErrorCode::recovery_required: return ReasonCode::recovery_required;
    case ErrorCode::stale: return ReasonCode::stale;
    case ErrorCode::invalid_target:
    case ErrorCode::lock_unavailable:
    case ErrorCode::state_unavailable: return ReasonCode::provider_unavailable;
    case ErrorCode::integrity_mismatch: return ReasonCode::digest_mismatch;
  }
  return ReasonCode::provider_unavailable;
}

ProtocolError to_protocol_error(ProviderError error) {
  ProtocolError converted = ProtocolError::coded(reason_for(error.code), std::move(error.message));
  // Fields are carried over one by one, so one added to both types must be added here too or it is
  // silently lost. `source` is left behind on purpose, since it is never printed.
  converted.cause = std::move(error.cause);
  converted.added = std::move(error.added);
  converted.way_out = std::move(error.way_out);
  converted.mark = error.mark;
  converted.failure = error.failure;
  converted.failed_call = error.failed_call;
  return converted;
}

void follow_with_command(ProtocolError& error, std::string_view again) {
  if (error.mark != FailureMark::put_right_first || !error.way_out) return;
  error.way_out->text = fmt::format("{}, then {}", error.way_out->text, again);
  // Clearing the mark makes a second call do nothing, so "close it" becomes "close it, then retry"
  // once only.
  error.mark = FailureMark::none;
}

std::string NamedCause::text() const {
  // What is in the way reads as a sentence, "/a is a symbolic link"; the other kinds read "/a:
  // Permission denied", or the bare text without a path.
  if (kind == Kind::in_the_way) return fmt::format("{} {}", path, what);
  return path.empty() ? what : fmt::format("{}: {}", path, what);
}

// The returned string is a copy, because a later strerror call may overwrite the buffer it points
// to.
std::string errno_text(int err) { return std::strerror(err); }

}  // namespace tolo
