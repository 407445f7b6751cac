/*
 * Wraps the JSON reader so that an oversized text and a text the reader rejects end in the same
 * error.
 */
#include "forward/records/stored_json.hpp"

#include "storage/target_file_limits.hpp"

namespace tolo::forward {

Result<json::Value> parse_stored_json(std::string_view text, std::size_t max_bytes, json::Duplicates duplicates) {
  // A text of exactly max_bytes still passes.
  if (text.size() > max_bytes) return std::unexpected(forward_configuration_changed_error());
  const json::ReadOptions options{.max_bytes = max_bytes, .max_depth = kStoredDepth, .duplicates = duplicates};
  auto value = json::read(text, options);
  if (!value) return std::unexpected(forward_configuration_changed_error());
  return std::move(*value);
}

}  // namespace tolo::forward
