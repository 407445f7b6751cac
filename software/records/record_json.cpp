#include "software/records/record_json.hpp"

#include <array>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "software/prefix/software_error.hpp"

namespace tolo {

Result<json::Value> parse_software_record(std::string_view bytes) {
  const json::ReadOptions options{.max_bytes = bytes.size(), .max_depth = 128, .duplicates = json::Duplicates::Refuse};
  auto value = json::read(bytes, options);
  if (!value) return std::unexpected(software_error_from_decode(value.error()));
  return std::move(*value);
}

std::string software_record_text(const json::Value& value) { return json::to_compact(value); }

json::Value identity_value(const Identity& identity) {
  json::Object object;
  object.push("device", identity.device);
  object.push("inode", identity.inode);
  return object;
}

std::optional<Identity> deserialize_identity(const json::Value& value) {
  static constexpr std::array<json::StrictField, 2> kFields = {{{"device"}, {"inode"}}};
  Identity identity;
  const bool read = json::decode_strict_record(
      value, {kFields, 0, true}, [&](std::size_t field, const json::Value& v) {
        return json::read_strict_u64(v, field == 0 ? identity.device : identity.inode);
      });
  if (!read) return std::nullopt;
  return identity;
}

bool read_optional_text(const json::Value& value, std::optional<std::string>& out) {
  return json::read_strict_optional_text(value, out);
}

}  // namespace tolo
