#include "software/prefix/software_error.hpp"

#include <string>

namespace tolo {

ProviderError make_software_record_error() {
  return ProviderError{ErrorCode::recovery_required, std::string(kSoftwareRecordMessage), std::nullopt};
}

ProviderError software_record_error_with_source(std::string source) {
  return ProviderError{ErrorCode::recovery_required, std::string(kSoftwareRecordMessage), std::move(source)};
}

ProviderError software_record_error_from(const std::error_code& source) {
  return software_record_error_with_source(source.message());
}

ProviderError make_observation_limits_error() {
  return ProviderError{ErrorCode::state_unavailable, std::string(kSoftwareObservationLimitsMessage), std::nullopt};
}

Result<void> software_error_from_io(const std::optional<std::error_code>& error) {
  if (error) return std::unexpected(software_record_error_from(*error));
  return {};
}

}  // namespace tolo
