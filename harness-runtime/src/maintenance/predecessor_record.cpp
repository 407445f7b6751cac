#include "harness-runtime/src/maintenance/predecessor_record.hpp"

#include "platform/json/decode.hpp"

namespace tolo {

namespace {

constexpr json::Field kFields[] = {{"schema_version", true}, {"product_name", true},     {"build_version", true},
                                   {"setup_id", true},       {"canonical_target", true}, {"managed_files", true}};

json::Decoded<std::map<std::string, std::string>> decode_file_digests(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, std::string> files;
  for (const auto& member : value.as_object()) {
    auto digest = json::decode_string(member.value);
    if (!digest) return std::unexpected(std::move(digest).error());
    files[member.key] = std::move(*digest);
  }
  return files;
}

json::Decoded<Predecessor> decode_predecessor(const json::Value& value) {
  Predecessor stamp;
  auto fault = json::decode_record(
      value, {"Predecessor", kFields}, [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
        switch (field) {
          case 0: return json::store(stamp.schema_version, json::decode_u32(v));
          case 1: return json::store(stamp.product_name, json::decode_string(v));
          case 2: return json::store(stamp.build_version, json::decode_string(v));
          case 3: return json::store(stamp.setup_id, json::decode_string(v));
          case 4: return json::store(stamp.canonical_target, json::decode_string(v));
          default: return json::store(stamp.managed_files, decode_file_digests(v));
        }
      });
  if (fault) return std::unexpected(std::move(*fault));
  return stamp;
}

}  // namespace

std::expected<Predecessor, json::ReadError> parse_predecessor(std::string_view text) {
  // Repeated members are kept for the decoder: a repeated field is a fault,
  // a repeated path in managed_files keeps its last digest.
  const json::ReadOptions options{.max_bytes = text.size(), .max_depth = 128, .duplicates = json::Duplicates::KeepAll};
  return json::decode_text(text, options, decode_predecessor);
}

}  // namespace tolo
