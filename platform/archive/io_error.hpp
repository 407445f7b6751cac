#pragma once
// The failure of a read or write beneath an archive reader or an extraction
// destination, as a value: a kind and the text a person sees. Readers wrap
// it in their own sentence ("archive content could not be read: {text}"),
// so the text is all that is shown; the kind tells an early end of the data
// or a refused byte apart from a failing system call.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/errors.hpp"

namespace tolo {

struct IoError {
  enum class Kind : std::uint8_t {
    os,              // a system call failed; the text is the system's own
    unexpected_eof,  // the data ended before what was asked for
    timed_out,       // a read budget ran out
    invalid_data,    // the bytes break a rule of their format
    other,
  };
  Kind kind = Kind::other;
  std::string text;
  // The path the failed call was given, when the reader's sentence should
  // name it; empty otherwise.
  std::string path;
  // A failed system call's error; else empty.
  std::error_code failure{};

  static IoError from_errno(int err);
  static IoError from(const std::error_code& error);
  static IoError unexpected_eof(std::string_view text) { return {Kind::unexpected_eof, std::string(text)}; }
  static IoError invalid_data(std::string text) { return {Kind::invalid_data, std::move(text)}; }
  static IoError other(std::string_view text) { return {Kind::other, std::string(text)}; }
};

template <class T>
using IoResult = Checked<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError error) { return std::unexpected(std::move(error)); }

// The text of an exact read that met the end of its data first.
inline constexpr std::string_view kFillBufferText = "failed to fill whole buffer";
// The text of a write that the system accepted no bytes of.
inline constexpr std::string_view kWriteWholeText = "failed to write whole buffer";

// "{context}: {error text}", or "{context}; {path}: {error text}" when the
// error names its path, with the error's text as the source and the failed
// call's error as what the failure was met as.
ProviderError wrap_io_error(ErrorCode code, std::string_view context, const IoError& error);
inline std::unexpected<ProviderError> fail_io(ErrorCode code, std::string_view context, const IoError& error) {
  return std::unexpected(wrap_io_error(code, context, error));
}

}  // namespace tolo
