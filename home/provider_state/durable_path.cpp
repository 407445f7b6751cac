/*
 * Judges stored relative paths by their text: whether one is acceptable, and whether one lies
 * beneath another.
 */
#include "home/provider_state/durable_path.hpp"

#include "platform/unicode.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

ProviderError invalid_durable_path_error(std::string_view path) {
  return ProviderError{ErrorCode::integrity_mismatch,
                       fmt::format("invalid relative path in a durable record: {}", quoted(path)), std::nullopt};
}

Result<void> check_durable_relative_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos || !is_strict_relative_path(path))
    return fail(invalid_durable_path_error(path));
  return {};
}

// The separator test keeps `a/bc` from counting as below `a/b`, while `a/b/c` does. The size test
// must come first, as it keeps the index in range.
bool path_below(std::string_view path, std::string_view base) {
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool path_at_or_below(std::string_view path, std::string_view base) { return path == base || path_below(path, base); }

}  // namespace tolo
