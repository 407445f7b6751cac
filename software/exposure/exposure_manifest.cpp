#include "software/exposure/exposure_manifest.hpp"

#include <algorithm>

#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"
#include "software/exposure/exposure_members.hpp"

namespace tolo::exposure {

namespace {

constexpr json::Field kFields[] = {
    {"schema_version", true}, {"version", true}, {"executable", true}, {"executable_sha256", true}};

json::Decoded<Manifest> decode_manifest(const json::Value& value) {
  Manifest manifest;
  auto fault = json::decode_record(
      value, {"Manifest", kFields}, [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
        switch (field) {
          case 0: return json::store(manifest.schema_version, json::decode_u32(v));
          case 1: return json::store(manifest.version, json::decode_string(v));
          case 2: return json::store(manifest.executable, json::decode_string(v));
          default: return json::store(manifest.executable_sha256, json::decode_string(v));
        }
      });
  if (fault) return std::unexpected(std::move(*fault));
  return manifest;
}

}  // namespace

std::string write_exposure_manifest_json(const Manifest& manifest) {
  json::Object object;
  object.push("schema_version", manifest.schema_version);
  object.push("version", manifest.version);
  object.push("executable", manifest.executable);
  object.push("executable_sha256", manifest.executable_sha256);
  return json::to_compact(json::Value(std::move(object)));
}

std::expected<Manifest, json::ReadError> deserialize_exposure_manifest(std::string_view bytes) {
  // Repeated members are kept for the decoder, which refuses a repeated
  // field; the whole text is within the manifest's own bound.
  const json::ReadOptions options{
      .max_bytes = kExposureManifestLimit, .max_depth = 128, .duplicates = json::Duplicates::KeepAll};
  return json::decode_text(bytes, options, decode_manifest);
}

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace tolo::exposure
