/*
 * Converts an identity to a two-element JSON array and back; reading goes through the generic
 * bounded parser first, then checks the array's shape.
 */
#include "forward/store/identity_pair.hpp"

#include "forward/records/stored_json.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

Result<std::string> encode_identity_pair(const Identity& identity) {
  return encode_bounded_json(json::Value(json::Array{json::Value(identity.device), json::Value(identity.inode)}));
}

Result<json::Value> decode_bounded_json(std::string_view text) {
  return forward::parse_stored_json(text, target_file_limits::max_record_bytes, json::Duplicates::KeepLast);
}

Result<Identity> decode_bounded_json_value(std::string_view text) {
  json::Value value = TOLO_TRY(decode_bounded_json(text));
  // The order matters: each test guards the next, so [5] stops at the size check before element 1
  // is indexed.
  if (!value.is_array() || value.as_array().size() != 2 || !value.as_array()[0].is_u64() ||
      !value.as_array()[1].is_u64())
    return std::unexpected(forward_configuration_changed_error());
  return Identity{value.as_array()[0].as_u64(), value.as_array()[1].as_u64()};
}

}  // namespace tolo
