#include "home/setup_catalog/setup_manifest.hpp"

#include "platform/json/decode.hpp"

namespace tolo {
namespace {

// A manifest is a few kilobytes; this leaves room without reading anything
// unbounded.
constexpr json::ReadOptions kManifestReadOptions{.max_bytes = std::size_t{1} << 20, .max_depth = 16};

constexpr json::Field kComponentFields[] = {
    {"stable_id", true}, {"version", true}, {"passport_digest", true}, {"adaptation_id", true}};

constexpr json::Field kManifestFields[] = {
    {"schema_version", true},   {"id", true},         {"description", true},
    {"sources"},                {"setup_stable_id"},  {"setup_version"},
    {"setup_passport_digest"},  {"component_refs"},
};

json::Decoded<CatalogComponentRef> decode_component_ref(const json::Value& value) {
  CatalogComponentRef ref;
  auto fault = json::decode_record(
      value, {"CatalogComponentRef", kComponentFields},
      [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
        switch (field) {
          case 0: return json::store(ref.stable_id, json::decode_string(v));
          case 1: return json::store(ref.version, json::decode_string(v));
          case 2: return json::store(ref.passport_digest, json::decode_string(v));
          default: return json::store(ref.adaptation_id, json::decode_string(v));
        }
      });
  if (fault) return std::unexpected(std::move(*fault));
  return ref;
}

json::Decoded<SetupManifest> decode_manifest(const json::Value& value) {
  SetupManifest manifest;
  auto fault = json::decode_record(
      value, {"SetupManifest", kManifestFields},
      [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
        switch (field) {
          case 0: return json::store(manifest.schema_version, json::decode_u32(v));
          case 1: return json::store(manifest.id, json::decode_string(v));
          case 2: return json::store(manifest.description, json::decode_string(v));
          case 3: return json::store(manifest.sources, json::decode_text_array(v));
          case 4: return json::store(manifest.setup_stable_id, json::decode_nullable(v, json::decode_string));
          case 5: return json::store(manifest.setup_version, json::decode_nullable(v, json::decode_string));
          case 6: return json::store(manifest.setup_passport_digest, json::decode_nullable(v, json::decode_string));
          default: return json::store(manifest.component_refs, json::decode_array(v, decode_component_ref));
        }
      });
  if (fault) return std::unexpected(std::move(*fault));
  return manifest;
}

}  // namespace

std::expected<SetupManifest, json::ReadError> parse_setup_manifest(std::string_view text) {
  return json::decode_text(text, kManifestReadOptions, decode_manifest);
}

}  // namespace tolo
