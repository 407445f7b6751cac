#pragma once
// The rule for every relative path that a durable record stores (the
// provider state, backup slot records, native snapshots): such a path is
// read back from disk later and acted on, so it must name something beneath
// the directory it is joined to and nothing else.

#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

// Refuses an empty path, a backslash anywhere, and any "/"-separated piece
// that is empty, "." or "..": integrity_mismatch "invalid relative path in a
// durable record: {}" with the path in quoted form.
Result<void> check_durable_relative_path(std::string_view path);

// The refusal above, for callers that refuse a path by a rule of their own.
ProviderError invalid_durable_path_error(std::string_view path);

// True when `path` equals `base` or lies beneath it ("base/...").
bool path_at_or_below(std::string_view path, std::string_view base);
// True when `path` lies strictly beneath `base`.
bool path_below(std::string_view path, std::string_view base);

}  // namespace tolo
