#include "forward/store/identity_pair.hpp"

#include "platform/json/reader.hpp"
#include "storage/forward_limits.hpp"

namespace tolo {

Result<std::string> encode_identity_pair(const Identity& identity) {
  return encode_bounded_json(json::Value(json::Array{json::Value(identity.device), json::Value(identity.inode)}));
}

Result<json::Value> decode_bounded_json(std::string_view text) {
  if (text.size() > forward_limits::max_record_bytes) return std::unexpected(forward_configuration_changed_error());
  json::ReadOptions options;
  options.max_bytes = forward_limits::max_record_bytes;
  options.max_depth = 127;
  options.duplicates = json::Duplicates::KeepLast;
  auto value = json::read(text, options);
  // The reader's message is not kept: the caller knows only that the stored
  // record changed.
  if (!value) return std::unexpected(forward_configuration_changed_error());
  return std::move(*value);
}

Result<Identity> decode_bounded_json_value(std::string_view text) {
  json::Value value = TOLO_TRY(decode_bounded_json(text));
  if (!value.is_array() || value.as_array().size() != 2 || !value.as_array()[0].is_u64() ||
      !value.as_array()[1].is_u64())
    return std::unexpected(forward_configuration_changed_error());
  return Identity{value.as_array()[0].as_u64(), value.as_array()[1].as_u64()};
}

}  // namespace tolo
