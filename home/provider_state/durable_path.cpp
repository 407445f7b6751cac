#include "home/provider_state/durable_path.hpp"

#include "platform/unicode.hpp"

namespace tolo {

ProviderError invalid_durable_path_error(std::string_view path) {
  return ProviderError{ErrorCode::integrity_mismatch,
                       fmt::format("invalid relative path in a durable record: {}", quoted(path)), std::nullopt};
}

Result<void> check_durable_relative_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return fail(invalid_durable_path_error(path));
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return fail(invalid_durable_path_error(path));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

bool path_below(std::string_view path, std::string_view base) {
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool path_at_or_below(std::string_view path, std::string_view base) { return path == base || path_below(path, base); }

}  // namespace tolo
