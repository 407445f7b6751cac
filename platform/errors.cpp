#include "platform/errors.hpp"

#include <array>
#include <cstring>

namespace tolo {

namespace {
constexpr std::array<std::string_view, 15> kErrorCodeNames = {
    "unsupported_operation",        "unsupported_component_kind", "unsupported_native_surface",
    "unsupported_bundle_format",    "unsupported_protocol_version", "projection_profile_mismatch",
    "unsupported_permission_profile", "unsupported_platform",     "unsupported_architecture",
    "recovery_required",            "stale",                      "invalid_target",
    "lock_unavailable",             "state_unavailable",          "integrity_mismatch",
};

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

std::string_view display_error_code(ErrorCode code) { return kErrorCodeNames.at(static_cast<std::size_t>(code)); }

std::string_view display_reason_code(ReasonCode code) { return kReasonCodeNames.at(static_cast<std::size_t>(code)); }

std::string ProviderError::display() const { return fmt::format("{}: {}", display_error_code(code), message); }

std::string ProtocolError::display() const {
  if (!reason) return fmt::format("provider declaration is invalid: {}", message);
  return fmt::format("{}: {}", display_reason_code(*reason), message);
}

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
  converted.cause = std::move(error.cause);
  return converted;
}

std::string NamedCause::text() const {
  if (kind == Kind::in_the_way) return fmt::format("{} {}", path, what);
  return path.empty() ? what : fmt::format("{}: {}", path, what);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace tolo
