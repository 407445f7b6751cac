#pragma once
// The software installer's one catch-all error and the adapters that turn a
// lower failure into it. Every inconsistency of records, content or
// directory identity under a prefix is reported with it; only its source
// (the failing system, SQLite or decoding error) differs.

#include <optional>
#include <string_view>
#include <system_error>

#include "platform/errors.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

inline constexpr std::string_view kSoftwareRecordMessage =
    "software record, content or directory identity is inconsistent; recorded objects were preserved";

inline constexpr std::string_view kSoftwareObservationLimitsMessage =
    "software prefix is changing, inaccessible or exceeds its observation limits";

// recovery_required with the fixed message and no source.
ProviderError make_software_record_error();

// The catch-all error carrying `source` (an io error's or SQLite's text).
ProviderError software_record_error_with_source(std::string source);
ProviderError software_record_error_from(const std::error_code& source);

// state_unavailable: a tree or payload under a prefix changed while it was
// read, or is larger or slower to read than a look at it may be.
ProviderError make_observation_limits_error();

// None is success; an io error gives the catch-all error carrying it.
Result<void> software_error_from_io(const std::optional<std::error_code>& error);

// Pass the value through, or give the catch-all error carrying the io error.
template <class T>
Result<T> map_open_error(SysResult<T> opened) {
  if (!opened) return std::unexpected(software_record_error_from(opened.error()));
  return std::move(*opened);
}
template <class T>
Result<T> map_metadata_error(SysResult<T> status) {
  if (!status) return std::unexpected(software_record_error_from(status.error()));
  return std::move(*status);
}

// A record that did not decode: the catch-all error; the decoding error
// itself is dropped.
template <class DecodeError>
ProviderError software_error_from_decode(const DecodeError&) {
  return make_software_record_error();
}

}  // namespace tolo
